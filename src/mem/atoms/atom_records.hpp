// The records every read path of the memory engine shares, and the decoders
// that turn one stored SQL value of an atom table into the field it stands
// for, each with a fixed failure message (the value quoted in its debug
// form, `value_debug`; `value_as_text` is the region catalog's).
//
// Stored rows come in two fixed column orders:
//   plaintext (9 cells): id, kind, payload (the stored JSONB, or its text),
//     text_content, score, confidence, immutable, created_at, expires_at
//   sealed (10 cells): id, kind, sealed, score, confidence, immutable,
//     created_at, expires_at, key_slot, key_gen
// A sealed row's text and payload come out of its blob, never a cell.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/types/value.hpp"

namespace dz::mem {

// One atom handed back to a caller. Kind, text and payload are plain values:
// releasing a hit does not clear them, the read paths scrub where content
// may be sealed.
struct AtomHit {
  int64_t id = 0;
  std::string kind;
  std::string text;
  json::JsonValue payload;
  float importance = 0;
  float confidence = 0;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  bool immutable = false;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<uint64_t> graph_depth;

  // Decodes a plaintext row (at least nine cells; more are ignored) and
  // charges it as a row read; a refused charge scrubs text and payload.
  static Result<AtomHit, MemoryError> from_plain_row(std::span<const sql::Value> cells);
};

// Scrubs the text and payload of the hit (the kind is not content).
void scrub_hit(AtomHit& hit);

// A sealed atom's binding to its slot of the atom key store. Live when the
// slot is live and records the same atom id and generation.
struct KeyBinding {
  int64_t atom_id = 0;    // never negative
  uint32_t key_slot = 0;
  uint64_t key_gen = 0;   // at most 2^63 - 1
  bool operator==(const KeyBinding&) const = default;

  static Result<KeyBinding, MemoryError> from_values(int64_t atom_id, const sql::Value& key_slot,
                                                     const sql::Value& key_gen);
};

Result<int64_t, MemoryError> value_as_i64(const sql::Value& v);
Result<std::span<const uint8_t>, MemoryError> value_as_blob(const sql::Value& v);
// A payload cell: NULL, the stored JSONB bytes, or JSON text.
Result<json::JsonValue, MemoryError> stored_payload_from_value(const sql::Value& v);
Result<std::string, MemoryError> stored_text_from_value(const sql::Value& v);
// The same text read in place: valid while `v` lives.
Result<std::string_view, MemoryError> stored_text_view_from_value(const sql::Value& v);
Result<float, MemoryError> stored_f32_from_value(const sql::Value& v);
Result<int64_t, MemoryError> stored_timestamp_from_value(const sql::Value& v);
Result<std::optional<int64_t>, MemoryError> stored_opt_timestamp_from_value(const sql::Value& v);
Result<bool, MemoryError> stored_bool_from_value(const sql::Value& v);
// Whether an expires_at cell leaves its atom live at `now`, as the clause
// `expires_at IS NULL OR expires_at > now` decides it.
bool stored_expiry_live(const sql::Value& expires_at, int64_t now);
// Whether a row's region_id and expires_at cells make it a live atom of
// region `region_id` at `now`, as `region_id = $r AND (expires_at IS NULL OR
// expires_at > now)` decides it; the readers that fetch rows by id alone test
// these on the rows' own cells rather than in a WHERE clause evaluated per
// row, which costs more.
bool stored_owner_live(const sql::Value& region_id_cell, const sql::Value& expires_at, int64_t region_id,
                       int64_t now);

// The stored fields of a row outside kind, text and payload, decoded in the
// order score, confidence, created_at, expires_at, immutable (the order that
// decides which message a row with several bad cells gives), at the given
// cell positions.
struct StoredAtomFields {
  float importance = 0;
  float confidence = 0;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
  bool immutable = false;
};
struct StoredFieldCells {
  size_t score, confidence, immutable, created_at, expires_at;
};
inline constexpr StoredFieldCells kPlainFieldCells{4, 5, 6, 7, 8};
inline constexpr StoredFieldCells kSealedFieldCells{3, 4, 5, 6, 7};
Result<StoredAtomFields, MemoryError> decode_stored_fields(std::span<const sql::Value> cells,
                                                           const StoredFieldCells& at);

// Builds a hit from its decoded parts (ranking fields absent).
AtomHit make_hit(int64_t id, std::string kind, std::string text, json::JsonValue payload,
                 const StoredAtomFields& fields);

}  // namespace dz::mem
