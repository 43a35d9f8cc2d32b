#include "mem/sealed/erasure_records.hpp"

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

namespace {

constexpr const char* kErasureTable = "memory_erasures";
// Rows per INSERT: keeps each statement's text small for long cascades.
constexpr size_t kRecordsPerStatement = 1000;

}  // namespace

bool erasure_records_kept(sql::Connection& conn) { return conn.schema().table(kErasureTable) != nullptr; }

std::vector<std::string> erasure_record_statements(int64_t region_id, std::span<const SlotErasure> erased) {
  std::vector<std::string> out;
  for (size_t at = 0; at < erased.size(); at += kRecordsPerStatement) {
    std::string values;
    for (const SlotErasure& e : erased.subspan(at, std::min(kRecordsPerStatement, erased.size() - at))) {
      values += fmt::format("{}({}, {}, {}, {})", values.empty() ? "" : ", ", e.atom_id, region_id, e.slot, e.new_gen);
    }
    out.push_back(fmt::format("INSERT INTO {} (atom_id, region_id, key_slot, key_gen) VALUES {} ON CONFLICT "
                              "(atom_id) DO NOTHING",
                              kErasureTable, values));
  }
  return out;
}

Result<absl::flat_hash_map<int64_t, ErasureRecord>, MemoryError> read_erasure_records(sql::Connection& conn,
                                                                                    int64_t region_id,
                                                                                    std::span<const int64_t> ids) {
  absl::flat_hash_map<int64_t, ErasureRecord> out;
  if (ids.empty() || !erasure_records_kept(conn)) return out;
  const sql::Value params[] = {sql::Value::integer(region_id)};
  for (size_t at = 0; at < ids.size(); at += kMaxIdsPerStatement) {
    const auto chunk = ids.subspan(at, std::min(kMaxIdsPerStatement, ids.size() - at));
    sql::QueryResult rows = DZ_TRY(query(
        conn,
        fmt::format("SELECT atom_id, key_slot, key_gen FROM {} WHERE region_id = $1 AND atom_id IN ({})",
                    kErasureTable, join_ids(chunk)),
        params));
    for (const sql::Row& row : rows.rows) {
      const int64_t id = DZ_TRY(value_as_i64(row[0]));
      const int64_t slot = DZ_TRY(value_as_i64(row[1]));
      const int64_t gen = DZ_TRY(value_as_i64(row[2]));
      out.insert_or_assign(id, ErasureRecord{static_cast<uint32_t>(slot), static_cast<uint64_t>(gen)});
    }
  }
  return out;
}

}  // namespace dz::mem
