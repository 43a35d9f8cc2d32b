// One atom as a writer receives it, and what the insert core makes of it
// before the write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/json_error.hpp"
#include "json/json_value.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/types/value.hpp"

namespace dz::mem {

// The engine fills no field: each caller's builder supplies the defaults.
struct AtomInput {
  std::string kind;
  std::string text;
  std::optional<std::vector<float>> embedding;  // used instead of embedding the text
  json::JsonValue payload;
  float importance = 0;   // stored as `score`; finite
  float confidence = 1;   // finite, 0 ..= 1
  std::optional<int64_t> created_at;  // absent: now
  std::optional<int64_t> expires_at;  // absent: never
  bool immutable = false;
  // Set by the agent runtime's belief graph alone: an atom of a kind the
  // runtime reserves (reserved_kinds.hpp) is refused without it.
  bool agent_record = false;

  // "kind '{}' is reserved for the agent runtime's own records" (a reserved
  // kind without agent_record), "atom importance must be finite", "atom
  // confidence must be finite", "atom confidence must be between 0 and 1";
  // the first failing check wins.
  Result<void, MemoryError> validate() const;
};

// The result of a keyed write: the atom's id, and whether this call stored it.
struct RememberOutcome {
  int64_t id = 0;
  bool inserted = false;
  bool operator==(const RememberOutcome&) const = default;
};

// An atom ready to insert: checked embedding, compact payload text, times.
struct PreparedAtom {
  std::vector<float> embedding;
  std::string payload_json;
  sql::Value created_at;
  sql::Value expires_at;
  int64_t immutable = 0;
};

// Compact JSON text, written into a buffer that starts with room for 128
// bytes.
Result<std::string, json::JsonWriteError> compact_json(const json::JsonValue& value);

// Compact JSON text of a payload ("payload not serializable: {}").
Result<std::string, MemoryError> payload_to_text(const json::JsonValue& payload);

// Plaintext payloads and edge evidence live in JSONB columns, which hold a
// number as a 64-bit integer or a finite double (a longer integer as the
// nearest double) and no U+0000 in a string or key. Such a document would
// make the column turn the row away with a bare type mismatch, so it is
// refused first as bad data with the codec's own reason ("unsupported
// number: {}", or the JSONB literal's "unsupported Unicode escape sequence
// \u0000"), the first offender in document order named. Sealed payloads
// keep every number's text and every string and need no such check.
Result<void, MemoryError> check_jsonb_storable(const json::JsonValue& doc);

}  // namespace dz::mem
