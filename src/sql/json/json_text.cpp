#include "sql/json/json_text.hpp"

#include <algorithm>
#include <cstring>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "json/nul_refusal.hpp"
#include "json/utf8.hpp"

namespace dz::sql {

Result<std::string_view, std::string> JsonCancelReader::next_chunk() {
  if (flag_.is_cancelled()) {
    interrupted_ = true;
    return fail(std::string("JSON parsing interrupted"));
  }
  size_t n = std::min(kJsonChunkBytes, input_.size() - pos_);
  std::memcpy(buffer_, input_.data() + pos_, n);
  pos_ += n;
  return std::string_view(buffer_, n);
}

Result<void, std::string> JsonCancelWriter::write(std::string_view bytes) {
  for (size_t done = 0; done < bytes.size(); done += kJsonChunkBytes) {
    if (flag_.is_cancelled()) {
      interrupted_ = true;
      return fail(std::string("JSON rendering interrupted"));
    }
    text_.append(bytes.substr(done, kJsonChunkBytes));
  }
  return {};
}

Result<JsonValue, SqlError> parse_json_text(std::string_view text, const CancelProbe& probe) {
  if (!probe.has_flag()) {
    auto parsed = json::json_from_str(text);
    if (!parsed) return fail(SqlError::invalid_value("invalid JSON: " + parsed.error().display()));
    return std::move(*parsed);
  }
  JsonCancelReader reader(text, *probe.flag());
  auto parsed = json::json_from_source(reader);
  if (reader.interrupted()) return fail(SqlError::interrupted());
  if (!parsed) return fail(SqlError::invalid_value("invalid JSON: " + parsed.error().display()));
  return std::move(*parsed);
}

namespace {

SqlError nul_error() { return SqlError::invalid_value(std::string(json::kNulRefusal)); }

Result<void, SqlError> scan_for_nul(std::string_view s, const CancelProbe& probe) {
  for (size_t done = 0; done < s.size(); done += kJsonChunkBytes) {
    DZ_CHECK(probe.poll());
    size_t n = std::min(kJsonChunkBytes, s.size() - done);
    if (std::memchr(s.data() + done, 0, n) != nullptr) return fail(nul_error());
  }
  return {};
}

Result<void, SqlError> check_no_nul(const JsonValue& v, CancelProbe& probe) {
  DZ_CHECK(probe.step());
  switch (v.kind()) {
    case json::JsonKind::String:
      return scan_for_nul(v.as_string(), probe);
    case json::JsonKind::Array:
      for (const JsonValue& e : v.as_array()) DZ_CHECK(check_no_nul(e, probe));
      return {};
    case json::JsonKind::Object:
      for (const json::JsonMember& m : v.as_object()) {
        DZ_CHECK(probe.step());
        DZ_CHECK(scan_for_nul(m.first, probe));
        DZ_CHECK(check_no_nul(m.second, probe));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

Result<void, SqlError> json_check_no_nul(const JsonValue& doc, CancelProbe& probe) {
  return check_no_nul(doc, probe);
}

Result<void, SqlError> json_check_no_nul_uncancellable(const JsonValue& doc) {
  CancelProbe none;
  return check_no_nul(doc, none);
}

Result<std::string, SqlError> json_bytes_to_string(std::string_view bytes, const CancelFlag* flag) {
  CancelProbe probe(flag);
  if (!probe.has_flag()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  DZ_CHECK(probe.append_bytes(out, bytes));
  if (auto bad = json::utf8_error_offset(out)) {
    return fail(SqlError::invalid_value("JSON string was not UTF-8: " + json::utf8_error_description(out, *bad)));
  }
  return out;
}

Result<std::string, SqlError> json_bytes_to_string(std::span<const uint8_t> bytes, const CancelFlag* flag) {
  return json_bytes_to_string(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), flag);
}

SqlError json_depth_error() { return SqlError::invalid_value("recursion limit exceeded"); }

SqlError json_render_error(const json::JsonWriteError& error) {
  if (error.code == json::JsonWriteErrorCode::RecursionLimitExceeded) return json_depth_error();
  return SqlError::invalid_value("JSON render: " + error.display());
}

Result<std::string, SqlError> render_json_text(const JsonValue& doc, bool pretty, const CancelProbe& probe) {
  json::JsonStyle style = pretty ? json::JsonStyle::Pretty : json::JsonStyle::Compact;
  if (!probe.has_flag()) {
    std::string out;
    out.reserve(128);
    auto written = json::append_json(doc, out, style);
    if (!written) return fail(json_render_error(written.error()));
    return out;
  }
  JsonCancelWriter writer(*probe.flag());
  auto written = json::write_json(doc, writer, style);
  if (writer.interrupted()) return fail(SqlError::interrupted());
  if (!written) return fail(json_render_error(written.error()));
  if (auto bad = json::utf8_error_offset(writer.text())) {
    return fail(SqlError::invalid_value("JSON render produced invalid UTF-8: " +
                                        json::utf8_error_description(writer.text(), *bad)));
  }
  return std::move(writer.text());
}

Result<void, SqlError> write_json_compact_sql(const JsonValue& doc, std::string& out) {
  auto written = json::append_json(doc, out, json::JsonStyle::Compact);
  if (!written) return fail(json_render_error(written.error()));
  return {};
}

}  // namespace dz::sql
