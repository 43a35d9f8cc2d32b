#include "mem/engine/region_row.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "json/json_reader.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

namespace {

using sql::Value;
using sql::ValueKind;

MemoryError invalid(std::string text) { return MemoryError::invalid_data(std::move(text)); }

// Digits only, no sign: the value, or none when out of u64 or not digits.
std::optional<uint64_t> unsigned_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// An optional minus sign and digits: the value, or none.
std::optional<int64_t> signed_digits(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string, MemoryError> value_as_text(const Value& value) {
  if (!value.is(ValueKind::Text)) return fail(invalid(fmt::format("expected text, got {}", value_debug(value))));
  return std::string(value.as_text());
}

Result<EmbeddingMetric, MemoryError> parse_metric_name(std::string_view text) {
  if (auto m = metric_from_name(text)) return *m;
  return fail(invalid(fmt::format("unknown stored metric '{}'", text)));
}

Result<std::optional<uint32_t>, MemoryError> decode_rsk_slot(const Value& value) {
  if (value.is_null()) return std::optional<uint32_t>();
  if (!value.is(ValueKind::Integer))
    return fail(invalid(fmt::format("expected integer rsk_slot, got {}", value_debug(value))));
  int64_t v = value.as_integer();
  if (v < 0 || v > int64_t{UINT32_MAX}) return fail(invalid("rsk_slot out of range"));
  return std::optional<uint32_t>(static_cast<uint32_t>(v));
}

Result<std::optional<int64_t>, MemoryError> decode_key_generation(const Value& value) {
  if (value.is_null()) return std::optional<int64_t>();
  if (!value.is(ValueKind::Integer))
    return fail(invalid(fmt::format("expected integer key generation, got {}", value_debug(value))));
  if (value.as_integer() < 0) return fail(invalid("key generation out of range"));
  return std::optional<int64_t>(value.as_integer());
}

Result<bool, MemoryError> decode_stored_flag(const Value& value, std::string_view column) {
  if (value.is(ValueKind::Integer) && (value.as_integer() == 0 || value.as_integer() == 1))
    return value.as_integer() == 1;
  return fail(invalid(fmt::format("stored {} must be INTEGER 0 or 1, got {}", column, value_debug(value))));
}

Result<RegionInfo, MemoryError> region_info_from_values(std::span<const Value> values) {
  if (values.size() < 5) return fail(invalid(fmt::format("region row has {} columns, expected 7", values.size())));
  RegionInfo info;
  if (!values[0].is(ValueKind::Integer))
    return fail(invalid(fmt::format("expected integer, got {}", value_debug(values[0]))));
  if (values[0].as_integer() < 0)
    return fail(invalid(fmt::format("stored region id {} is out of range", values[0].as_integer())));
  info.id = values[0].as_integer();
  if (!values[1].is(ValueKind::Integer))
    return fail(invalid(fmt::format("expected integer, got {}", value_debug(values[1]))));
  if (values[1].as_integer() < 0 || values[1].as_integer() > 65535)
    return fail(invalid("stored embedding_dim out of range"));
  info.embedding_dim = static_cast<uint16_t>(values[1].as_integer());
  if (!values[2].is(ValueKind::Text))
    return fail(invalid(fmt::format("expected text, got {}", value_debug(values[2]))));
  info.embedding_metric = DZ_TRY(parse_metric_name(values[2].as_text()));
  info.model_id = DZ_TRY(value_as_text(values[3]));
  info.encrypted = DZ_TRY(decode_stored_flag(values[4], "encrypted"));
  return info;
}

Result<RegionRow, MemoryError> region_row_from_values(std::span<const Value> values) {
  if (values.size() < 7) return fail(invalid(fmt::format("region row has {} columns, expected 7", values.size())));
  RegionRow row;
  static_cast<RegionInfo&>(row) = DZ_TRY(region_info_from_values(values));
  row.rsk_slot = DZ_TRY(decode_rsk_slot(values[5]));
  row.rsk_gen = DZ_TRY(decode_key_generation(values[6]));
  return row;
}

Result<std::optional<RegionRow>, MemoryError> fetch_region_row(sql::Connection& conn, std::string_view name) {
  std::array<Value, 1> params{Value::text(name)};
  sql::QueryResult result = DZ_TRY(query(
      conn,
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions "
      "WHERE name = $1",
      params));
  if (result.rows.empty()) return std::optional<RegionRow>();
  return std::optional<RegionRow>(DZ_TRY(region_row_from_values(result.rows.front())));
}

Result<std::optional<std::string>, MemoryError> read_region_metadata(sql::Connection& conn, int64_t region_id) {
  std::array<Value, 1> params{Value::integer(region_id)};
  sql::QueryResult result =
      DZ_TRY(query(conn, "SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = $1", params));
  if (result.rows.empty() || result.rows.front().empty() || !result.rows.front()[0].is(ValueKind::Text))
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(result.rows.front()[0].as_text()));
}

Result<json::JsonValue, MemoryError> parse_region_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return json::JsonValue::object();
  // Numbers keep the bytes as written: the mark's integer rules are rules on
  // that text.
  auto parsed = json::json_from_str_verbatim(*metadata);
  if (!parsed) return fail(invalid(fmt::format("memory region metadata is malformed JSON: {}", parsed.error().display())));
  if (!parsed->is_object()) return fail(invalid("memory region metadata must be a JSON object"));
  return std::move(*parsed);
}

Result<std::optional<ReembedMark>, MemoryError> parse_reembed_mark(const std::optional<std::string>& metadata,
                                                                   int64_t region_id) {
  if (!metadata) return std::optional<ReembedMark>();
  json::JsonValue object = DZ_TRY(parse_region_metadata(metadata));
  static constexpr std::array<std::string_view, 5> kKeys = {"reembed_to_model", "reembed_to_dim", "reembed_to_metric",
                                                            "reembed_done_through", "reembed_phase"};
  bool any = false;
  for (auto key : kKeys) any = any || object.as_object().find(key) != nullptr;
  if (!any) return std::optional<ReembedMark>();

  auto refuse = [&](std::string_view key) {
    return invalid(fmt::format("memory region {} has an incomplete or invalid re-embed mark ({})", region_id, key));
  };
  ReembedMark mark;
  const json::JsonValue* v = object.as_object().find("reembed_to_model");
  if (!v || !v->is_string() || v->as_string().empty()) return fail(refuse("reembed_to_model"));
  mark.to_model = v->as_string();

  v = object.as_object().find("reembed_to_dim");
  std::optional<uint64_t> dim = v && v->is_number() ? unsigned_digits(v->number_text()) : std::nullopt;
  if (!dim || *dim < 1 || *dim > 65535) return fail(refuse("reembed_to_dim"));
  mark.to_dim = static_cast<uint16_t>(*dim);

  v = object.as_object().find("reembed_to_metric");
  if (!v || !v->is_string() || !metric_from_name(v->as_string())) return fail(refuse("reembed_to_metric"));
  mark.to_metric = v->as_string();

  v = object.as_object().find("reembed_done_through");
  std::optional<int64_t> done = v && v->is_number() ? signed_digits(v->number_text()) : std::nullopt;
  if (!done || *done < 0) return fail(refuse("reembed_done_through"));
  mark.done_through = *done;

  v = object.as_object().find("reembed_phase");
  if (!v || !v->is_string()) return fail(refuse("reembed_phase"));
  if (v->as_string() == "vectors") {
    mark.phase = ReembedPhase::Vectors;
  } else if (v->as_string() == "repair") {
    mark.phase = ReembedPhase::Repair;
  } else {
    return fail(refuse("reembed_phase"));
  }
  return std::optional<ReembedMark>(std::move(mark));
}

Result<std::optional<ReembedMark>, MemoryError> read_reembed_state(sql::Connection& conn, int64_t region_id) {
  std::optional<std::string> metadata = DZ_TRY(read_region_metadata(conn, region_id));
  return parse_reembed_mark(metadata, region_id);
}

Result<std::vector<std::string>, MemoryError> region_row_atom_table(sql::Connection& conn, const RegionRow& row) {
  std::vector<std::string> tables{atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted)};
  std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(conn, row.id));
  if (!mark) return tables;
  EmbeddingMetric target_metric = DZ_TRY(parse_metric_name(mark->to_metric));
  std::string target = atom_table_name(mark->to_dim, target_metric, row.encrypted);
  if (target != tables.front()) tables.push_back(std::move(target));
  return tables;
}

// Built by hand: every resolution of a region names its table, and a format
// call costs several times the appends.
std::string atom_table_name(uint16_t dim, EmbeddingMetric metric, bool encrypted) {
  std::array<char, 8> digits{};
  char* end = std::to_chars(digits.data(), digits.data() + digits.size(), dim).ptr;
  const std::string_view metric_text = metric_name(metric);
  std::string out;
  out.reserve(32);
  out.append("memory_atoms_d").append(digits.data(), end).append(1, '_').append(metric_text);
  if (encrypted) out.append("_enc");
  return out;
}

Result<storage::WrappedKey, MemoryError> read_region_key_slot(core::DatabaseHandle& db, std::string_view name,
                                                              const RegionRow& row) {
  if (!row.rsk_slot || !row.rsk_gen) return fail(MemoryError::region_forgotten(std::string(name)));
  auto record = db.read_region_slot(*row.rsk_slot);
  if (!record) {
    const storage::IoError* io = record.error().io_error();
    if (record.error().is(storage::StorageErrorKind::Io) && io && io->kind == storage::IoErrorKind::NotFound)
      return fail(MemoryError::region_forgotten(std::string(name)));
    return fail(MemoryError::storage(std::move(record).error()));
  }
  if (record->state != core::SlotState::Live || record->generation != static_cast<uint64_t>(*row.rsk_gen) ||
      record->owner != static_cast<uint64_t>(row.id)) {
    secure_zero(record->wrapped_key.data(), record->wrapped_key.size());
    return fail(MemoryError::region_forgotten(std::string(name)));
  }
  storage::WrappedKey wrapped = record->wrapped_key;
  secure_zero(record->wrapped_key.data(), record->wrapped_key.size());
  return wrapped;
}

Result<storage::Key32, MemoryError> region_atom_wrap_key(core::DatabaseHandle& db, std::string_view name,
                                                         const RegionRow& row) {
  storage::WrappedKey wrapped = DZ_TRY(read_region_key_slot(db, name, row));
  auto region_key = db.unwrap_region_key(wrapped);
  secure_zero(wrapped.data(), wrapped.size());
  if (!region_key) return fail(MemoryError::storage(std::move(region_key).error()));
  return storage::derive_atom_wrap_key(*region_key);
}

}  // namespace dz::mem
