// JSON text at the SQL boundary: parsing with cancellation, the NUL rule for
// text that becomes JSONB, cancellable text copies and rendering, each failure
// as an SqlError.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_error.hpp"
#include "json/json_io.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

using json::JsonValue;

// Serves the JSON reader from an 8192-byte buffer, reading the cancel flag
// before each refill.
class JsonCancelReader final : public json::JsonByteSource {
 public:
  JsonCancelReader(std::string_view input, const CancelFlag& flag) : input_(input), flag_(flag) {}
  Result<std::string_view, std::string> next_chunk() override;
  bool interrupted() const { return interrupted_; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
  const CancelFlag& flag_;
  bool interrupted_ = false;
  char buffer_[kJsonChunkBytes];
};

// Collects the JSON writer's output, reading the cancel flag before each
// chunk of at most 8192 bytes.
class JsonCancelWriter final : public json::JsonByteSink {
 public:
  explicit JsonCancelWriter(const CancelFlag& flag) : flag_(flag) {}
  Result<void, std::string> write(std::string_view bytes) override;
  bool interrupted() const { return interrupted_; }
  std::string& text() { return text_; }

 private:
  const CancelFlag& flag_;
  std::string text_;
  bool interrupted_ = false;
};

// The text as one JSON value; a malformed text fails InvalidValue
// "invalid JSON: {}", a set flag Interrupted.
Result<JsonValue, SqlError> parse_json_text(std::string_view text, const CancelProbe& probe);

// Fails InvalidValue "unsupported Unicode escape sequence \u0000" when a
// string or key holds U+0000 (JSONB made from text refuses it).
Result<void, SqlError> json_check_no_nul(const JsonValue& doc, CancelProbe& probe);
Result<void, SqlError> json_check_no_nul_uncancellable(const JsonValue& doc);

// Copies bytes into a text. With a flag, copies chunk by chunk and checks the
// copy is UTF-8 ("JSON string was not UTF-8: {}"); without one the caller
// guarantees valid UTF-8.
Result<std::string, SqlError> json_bytes_to_string(std::span<const uint8_t> bytes, const CancelFlag* flag);
Result<std::string, SqlError> json_bytes_to_string(std::string_view bytes, const CancelFlag* flag);

// The compact or pretty text of a document.
Result<std::string, SqlError> render_json_text(const JsonValue& doc, bool pretty, const CancelProbe& probe);

// Appends the compact text. Fails only for a document nested deeper than the
// JSON limit ("recursion limit exceeded").
Result<void, SqlError> write_json_compact_sql(const JsonValue& doc, std::string& out);

// A writer failure as an SqlError: "JSON render: {}", except the nesting
// limit, which reads "recursion limit exceeded" on its own.
SqlError json_render_error(const json::JsonWriteError& error);

// InvalidValue "recursion limit exceeded".
SqlError json_depth_error();

}  // namespace dz::sql
