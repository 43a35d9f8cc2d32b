#include "mem/atoms/atom_records.hpp"

#include <cmath>
#include <limits>

#include "json/json_reader.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/datetime/number_text.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

MemoryError got(std::string_view what, const Value& v) {
  return MemoryError::invalid_data(std::string(what) + value_debug(v));
}

}  // namespace

Result<int64_t, MemoryError> value_as_i64(const Value& v) {
  if (v.kind() != ValueKind::Integer) return fail(got("expected integer, got ", v));
  return v.as_integer();
}

Result<std::span<const uint8_t>, MemoryError> value_as_blob(const Value& v) {
  if (v.kind() != ValueKind::Blob) return fail(got("expected blob, got ", v));
  return v.as_bytes();
}

Result<json::JsonValue, MemoryError> stored_payload_from_value(const Value& v) {
  if (v.kind() == ValueKind::Null) return json::JsonValue::null();
  if (v.kind() == ValueKind::Jsonb) {
    // The stored bytes decoded as they stand: the same document their text
    // would parse to, without writing and reading that text.
    auto decoded = sql::jsonb_decode(v.as_bytes());
    if (!decoded) return fail(MemoryError::invalid_data("stored payload is invalid JSONB: " + decoded.error().display()));
    return std::move(*decoded);
  }
  if (v.kind() != ValueKind::Text) return fail(got("stored payload has unexpected type: ", v));
  auto parsed = json::json_from_str(v.as_text());
  if (!parsed) return fail(MemoryError::invalid_data("stored payload is invalid JSON: " + parsed.error().display()));
  return std::move(*parsed);
}

Result<std::string, MemoryError> stored_text_from_value(const Value& v) {
  return std::string(DZ_TRY(stored_text_view_from_value(v)));
}

Result<std::string_view, MemoryError> stored_text_view_from_value(const Value& v) {
  if (v.kind() == ValueKind::Null) return std::string_view();
  if (v.kind() != ValueKind::Text) return fail(got("stored text has unexpected type: ", v));
  return v.as_text();
}

Result<float, MemoryError> stored_f32_from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return 0.0f;
    case ValueKind::Integer: return static_cast<float>(v.as_integer());
    case ValueKind::Real: {
      double d = v.as_real();
      float f = static_cast<float>(d);
      if (!std::isfinite(d) || !std::isfinite(f)) {
        return fail(MemoryError::invalid_data("stored number is outside the finite f32 range: " + sql::shortest_plain(d)));
      }
      return f;
    }
    default: return fail(got("stored number has unexpected type: ", v));
  }
}

Result<int64_t, MemoryError> stored_timestamp_from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return int64_t{0};
    case ValueKind::Integer: return v.as_integer();
    case ValueKind::Timestamp: return v.as_timestamp();
    default: return fail(got("stored timestamp has unexpected type: ", v));
  }
}

Result<std::optional<int64_t>, MemoryError> stored_opt_timestamp_from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return std::optional<int64_t>();
    case ValueKind::Integer: return std::optional<int64_t>(v.as_integer());
    case ValueKind::Timestamp: return std::optional<int64_t>(v.as_timestamp());
    default: return fail(got("expected nullable stored timestamp, got ", v));
  }
}

Result<bool, MemoryError> stored_bool_from_value(const Value& v) {
  if (v.kind() == ValueKind::Integer && (v.as_integer() == 0 || v.as_integer() == 1)) return v.as_integer() == 1;
  return fail(got("stored boolean must be INTEGER 0 or 1, got ", v));
}

bool stored_expiry_live(const Value& expires_at, int64_t now) {
  switch (expires_at.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Timestamp: return expires_at.as_timestamp() > now;
    case ValueKind::Integer: return expires_at.as_integer() > now;
    default: return false;
  }
}

bool stored_owner_live(const Value& region_id_cell, const Value& expires_at, int64_t region_id, int64_t now) {
  return region_id_cell.kind() == ValueKind::Integer && region_id_cell.as_integer() == region_id &&
         stored_expiry_live(expires_at, now);
}

Result<KeyBinding, MemoryError> KeyBinding::from_values(int64_t atom_id, const Value& key_slot,
                                                        const Value& key_gen) {
  int64_t slot = DZ_TRY(value_as_i64(key_slot));
  if (slot < 0 || slot > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return fail(MemoryError::invalid_data("atom " + std::to_string(atom_id) + " key_slot is out of range"));
  }
  if (atom_id < 0) return fail(MemoryError::invalid_data("atom id " + std::to_string(atom_id) + " is out of range"));
  int64_t gen = DZ_TRY(value_as_i64(key_gen));
  if (gen < 0) {
    return fail(MemoryError::invalid_data("atom " + std::to_string(atom_id) + " key generation is out of range"));
  }
  return KeyBinding{atom_id, static_cast<uint32_t>(slot), static_cast<uint64_t>(gen)};
}

Result<StoredAtomFields, MemoryError> decode_stored_fields(std::span<const Value> cells,
                                                           const StoredFieldCells& at) {
  StoredAtomFields f;
  f.importance = DZ_TRY(stored_f32_from_value(cells[at.score]));
  f.confidence = DZ_TRY(stored_f32_from_value(cells[at.confidence]));
  f.created_at = DZ_TRY(stored_timestamp_from_value(cells[at.created_at]));
  f.expires_at = DZ_TRY(stored_opt_timestamp_from_value(cells[at.expires_at]));
  f.immutable = DZ_TRY(stored_bool_from_value(cells[at.immutable]));
  return f;
}

AtomHit make_hit(int64_t id, std::string kind, std::string text, json::JsonValue payload,
                 const StoredAtomFields& fields) {
  AtomHit hit;
  hit.id = id;
  hit.kind = std::move(kind);
  hit.text = std::move(text);
  hit.payload = std::move(payload);
  hit.importance = fields.importance;
  hit.confidence = fields.confidence;
  hit.created_at = fields.created_at;
  hit.expires_at = fields.expires_at;
  hit.immutable = fields.immutable;
  return hit;
}

void scrub_hit(AtomHit& hit) {
  scrub_text(hit.text);
  scrub_payload(hit.payload);
}

Result<AtomHit, MemoryError> AtomHit::from_plain_row(std::span<const Value> cells) {
  if (cells.size() < 9) return fail(MemoryError::invalid_data("unexpected fetch row shape"));
  std::string kind = DZ_TRY(value_as_text(cells[1]));
  json::JsonValue payload = DZ_TRY(stored_payload_from_value(cells[2]));
  std::string text = DZ_TRY(stored_text_from_value(cells[3]));
  DZ_CHECK(read_limit_charge_atom(kind.size(), text, payload));
  int64_t id = DZ_TRY(value_as_i64(cells[0]));
  StoredAtomFields fields = DZ_TRY(decode_stored_fields(cells, kPlainFieldCells));
  return make_hit(id, std::move(kind), std::move(text), std::move(payload), fields);
}

}  // namespace dz::mem
