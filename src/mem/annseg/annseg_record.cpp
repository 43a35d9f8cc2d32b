#include "mem/annseg/annseg_record.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

using sql::Value;
using sql::ValueKind;

std::string annseg_table_name(int64_t region_id, std::string_view atom_table) {
  return fmt::format("__annseg_r{}__{}", region_id, atom_table);
}

std::string annseg_key(int64_t region_id, std::string_view suffix) {
  return fmt::format("annseg_{}:{}", region_id, suffix);
}

Result<std::optional<int64_t>, MemoryError> read_annseg_value(sql::Connection& conn, int64_t region_id,
                                                              std::string_view suffix) {
  std::array<Value, 1> params{Value::text(annseg_key(region_id, suffix))};
  sql::QueryResult result = DZ_TRY(query(conn, "SELECT value FROM memory_meta WHERE key = $1", params));
  if (result.rows.empty() || result.rows.front().empty() || !result.rows.front()[0].is(ValueKind::Integer))
    return std::optional<int64_t>();
  return std::optional<int64_t>(result.rows.front()[0].as_integer());
}

Result<std::optional<AnnSegmentRecord>, MemoryError> read_annseg_record(sql::Connection& conn, int64_t region_id) {
  std::optional<int64_t> slot = DZ_TRY(read_annseg_value(conn, region_id, "slot"));
  std::optional<int64_t> gen = DZ_TRY(read_annseg_value(conn, region_id, "gen"));
  std::optional<int64_t> id = DZ_TRY(read_annseg_value(conn, region_id, "id"));
  if (!slot || !gen || !id) return std::optional<AnnSegmentRecord>();
  if (*slot < 0 || *slot > int64_t{UINT32_MAX}) return fail(MemoryError::invalid_data("sealed ANN slot is out of range"));
  if (*gen < 0) return fail(MemoryError::invalid_data("sealed ANN key generation is out of range"));
  if (*id < 0) return fail(MemoryError::invalid_data("sealed ANN id is out of range"));
  return std::optional<AnnSegmentRecord>(AnnSegmentRecord{static_cast<uint32_t>(*slot), *gen, *id});
}

Result<void, MemoryError> write_annseg_record(sql::Connection& conn, int64_t region_id, uint32_t slot, uint64_t gen,
                                              uint64_t id) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (gen > kMax)
    return fail(MemoryError::invalid_data(
        fmt::format("sealed ANN key generation {} cannot be represented in SQL metadata", gen)));
  if (id > kMax) return fail(MemoryError::invalid_data(fmt::format("sealed ANN id {} is out of range", id)));
  const std::array<std::pair<std::string_view, int64_t>, 3> values{
      {{"slot", int64_t{slot}}, {"gen", static_cast<int64_t>(gen)}, {"id", static_cast<int64_t>(id)}}};
  return in_transaction(conn, [&](sql::Connection& c) -> Result<void, MemoryError> {
    for (const auto& [suffix, value] : values) {
      const std::string key = annseg_key(region_id, suffix);
      std::array<Value, 1> by_key{Value::text(key)};
      DZ_CHECK(execute_params(c, "DELETE FROM memory_meta WHERE key = $1", by_key));
      std::array<Value, 2> row{Value::text(key), Value::integer(value)};
      DZ_CHECK(execute_params(c, "INSERT INTO memory_meta (key, value) VALUES ($1, $2)", row));
    }
    return {};
  });
}

Result<void, MemoryError> discard_annseg(core::DatabaseHandle& db, sql::Connection& conn, int64_t region_id,
                                         std::string_view table) {
  DZ_CHECK(drop_annseg_table(db, table));
  return delete_annseg_record(conn, region_id);
}

Result<void, MemoryError> delete_annseg_record(sql::Connection& conn, int64_t region_id) {
  std::vector<sql::RecoveryStatement> batch;
  for (std::string_view suffix : {"slot", "gen", "id"})
    batch.push_back({"DELETE FROM memory_meta WHERE key = $1", {Value::text(annseg_key(region_id, suffix))}});
  auto out = conn.execute_recovery_batch(batch);
  if (!out) return fail(MemoryError(std::move(out).error()));
  return {};
}

Result<void, MemoryError> drop_annseg_table(core::DatabaseHandle& db, std::string_view table) {
  auto write = db.begin_write();
  if (!write) return fail(MemoryError::storage(std::move(write).error()));
  if (auto dropped = write->drop_table(table); !dropped) {
    if (!dropped.error().is(storage::StorageErrorKind::TableNotFound))
      return fail(MemoryError::storage(std::move(dropped).error()));
  }
  if (auto committed = std::move(*write).commit(); !committed)
    return fail(MemoryError::storage(std::move(committed).error()));
  return {};
}

std::optional<EmbeddingMetric> parse_enc_atom_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "memory_atoms_d";
  constexpr std::string_view kSuffix = "_enc";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  size_t cut = middle.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view digits = middle.substr(0, cut);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint16_t dim = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  std::optional<EmbeddingMetric> metric = metric_from_name(middle.substr(cut + 1));
  if (!metric) return std::nullopt;
  // Only what the format itself produces: no sign, no leading zeros.
  if (fmt::format("memory_atoms_d{}_{}_enc", dim, metric_name(*metric)) != name) return std::nullopt;
  return metric;
}

std::optional<std::pair<int64_t, std::string>> parse_sealed_segment_table_name(std::string_view name) {
  constexpr std::string_view kPrefix = "__annseg_r";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  size_t cut = rest.find("__");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, cut);
  const char* begin = digits.data();
  if (digits.starts_with('+')) ++begin;
  int64_t region_id = 0;
  auto [p, ec] = std::from_chars(begin, digits.data() + digits.size(), region_id);
  if (begin == digits.data() + digits.size() || ec != std::errc() || p != digits.data() + digits.size())
    return std::nullopt;
  std::string table(rest.substr(cut + 2));
  if (!parse_enc_atom_table_name(table)) return std::nullopt;
  if (annseg_table_name(region_id, table) != name) return std::nullopt;
  return std::pair<int64_t, std::string>(region_id, std::move(table));
}

Result<bool, MemoryError> atom_id_in_enc_tables(sql::Connection& conn, int64_t id) {
  std::array<Value, 1> params{Value::integer(id)};
  for (const std::string& table : conn.tables()) {
    if (!parse_enc_atom_table_name(table)) continue;
    sql::QueryResult found = DZ_TRY(query(conn, fmt::format("SELECT id FROM {} WHERE id = $1", table), params));
    if (!found.rows.empty()) return true;
  }
  return false;
}

Result<void, MemoryError> invalidate_sealed_ann_segment(core::DatabaseHandle& db, sql::Connection& conn,
                                                        int64_t region_id, std::string_view atom_table,
                                                        EngineLockGuard& guard) {
  std::optional<AnnSegmentRecord> record = DZ_TRY(read_annseg_record(conn, region_id));
  if (!record) return {};
  const uint32_t slot = record->slot;
  auto slots = db.read_atom_key_slot_map(std::span(&slot, 1));
  if (!slots) return fail(MemoryError::storage(std::move(slots).error()));
  const core::SlotRecord& held = slots->front();
  bool erase = false;
  if (held.state == core::SlotState::Live && held.owner == static_cast<uint64_t>(record->id) &&
      held.generation == static_cast<uint64_t>(record->gen)) {
    // A live atom with that id owns the slot: never erase it for a segment.
    erase = !DZ_TRY(atom_id_in_enc_tables(conn, record->id));
  } else if (held.state == core::SlotState::Tombstone) {
    erase = true;
  }
  if (erase) {
    // The key stores raise their erasure epoch around the slot write, pin
    // check first, and tell the observers whatever the outcome.
    core::CallerContext ctx = guard.context();
    core::KeyBinding binding{record->id, record->slot, record->gen};
    if (auto erased = db.key_stores().tombstone_atom_key(ctx, binding); !erased)
      return fail(MemoryError::storage(std::move(erased).error()));
  }
  DZ_CHECK(drop_annseg_table(db, annseg_table_name(region_id, atom_table)));
  return delete_annseg_record(conn, region_id);
}

}  // namespace dz::mem
