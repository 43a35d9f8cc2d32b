#include "mem/sealed/maintenance_forget.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/atom_deletion.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_erasure.hpp"

namespace dz::mem {
namespace {

constexpr std::string_view kRefusal = "memory maintenance cannot safely erase atoms: ";

// The ids of `ids` whose atoms are immutable.
Result<std::set<int64_t>, MemoryError> immutable_ids(sql::Connection& conn, const MaintenanceRegion& region,
                                                     std::string_view atom_table, std::span<const int64_t> ids,
                                                     const CancelFlag& cancel) {
  const sql::Value params[] = {sql::Value::integer(region.region_id)};
  sql::QueryResult rows = DZ_TRY(query(
      conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1", atom_table,
                        join_ids(ids)),
      params));
  std::set<int64_t> out;
  for (const sql::Row& row : rows.rows) {
    DZ_CHECK(check_cancel(cancel));
    out.insert(DZ_TRY(value_as_i64(row[0])));
  }
  return out;
}

struct TableRequirement {
  std::string_view table;
  std::vector<std::string_view> columns;
  bool optional;
};

}  // namespace

Result<bool, MemoryError> check_maintenance_table(const sql::Connection& conn, std::string_view table,
                                                  std::span<const std::string_view> columns, bool optional) {
  const sql::TableSchema* schema = conn.schema().table(table);
  if (schema == nullptr) {
    if (optional) return false;
    return fail(MemoryError::invalid_data(fmt::format("{}required table '{}' is missing", kRefusal, table)));
  }
  std::vector<std::string_view> missing;
  for (std::string_view column : columns) {
    const bool present = std::any_of(schema->columns.begin(), schema->columns.end(),
                                     [&](const sql::ColumnDef& c) { return c.name == column; });
    if (!present) missing.push_back(column);
  }
  if (!missing.empty()) {
    return fail(MemoryError::invalid_data(
        fmt::format("{}table '{}' lacks {}", kRefusal, table, fmt::join(missing, ", "))));
  }
  return true;
}

Result<ErasureReceipt, MemoryError> maintenance_forget(core::DatabaseHandle& db, sql::Connection& conn,
                                                       const MaintenanceRegion& region, std::string_view atom_table,
                                                       std::span<const int64_t> ids, bool force,
                                                       const CancelFlag& cancel, EngineLockGuard& guard) {
  std::vector<int64_t> remaining(ids.begin(), ids.end());
  std::vector<int64_t> skipped;
  if (!remaining.empty() && !force) {
    std::set<int64_t> immutable = DZ_TRY(immutable_ids(conn, region, atom_table, remaining, cancel));
    std::erase_if(remaining, [&](int64_t id) { return immutable.contains(id); });
    skipped.assign(immutable.begin(), immutable.end());
  }
  DZ_CHECK(check_cancel(cancel));
  if (remaining.empty()) return make_erasure_receipt(region.encrypted, {}, std::move(skipped));

  std::vector<TableRequirement> requirements;
  requirements.push_back({atom_table,
                          region.encrypted ? std::vector<std::string_view>{"id", "region_id", "key_slot", "key_gen"}
                                           : std::vector<std::string_view>{"id", "region_id"},
                          false});
  requirements.push_back({"memory_meta", {"key", "value"}, false});
  requirements.push_back({"memory_edges", {"src_id", "dst_id"}, false});
  requirements.push_back({"memory_idempotency", {"atom_id"}, false});
  requirements.push_back({"memory_similarity_policies", {"src_id"}, true});
  requirements.push_back({"memory_similarity_edges", {"src_id", "dst_id"}, true});
  std::vector<bool> present;
  for (const TableRequirement& r : requirements) {
    present.push_back(DZ_TRY(check_maintenance_table(conn, r.table, r.columns, r.optional)));
  }
  const bool with_policies = present[4];
  const bool with_similarity_edges = present[5];

  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  // Keys owed by earlier failed writes go first, so that no erasure leaves
  // an older one behind.
  owed_atom_keys(db).drain(guard);
  const std::string id_list = join_ids(remaining);
  ForgetOutcome outcome;
  if (region.encrypted) {
    std::vector<KeyBinding> bindings =
        DZ_TRY(read_key_bindings_for_ids(conn, region.region_id, atom_table, id_list));
    DZ_CHECK(refuse_atoms_in_use(db, bindings));
    DZ_CHECK(check_cancel(cancel));
    outcome = DZ_TRY(erase_sealed_atoms(db, conn, region.region_id, atom_table, bindings, with_policies,
                                        with_similarity_edges, guard));
  } else {
    outcome.rows_deleted = DZ_TRY(in_transaction(conn, [&](sql::Connection& c) -> Result<uint64_t, MemoryError> {
      const std::vector<int64_t> atoms = DZ_TRY(region_atoms_among(c, region.region_id, atom_table, remaining));
      return delete_atoms_and_dependents(c, region.region_id, atom_table, atoms, with_policies,
                                         with_similarity_edges);
    }));
  }
  return make_erasure_receipt(region.encrypted, std::move(outcome), std::move(skipped));
}

}  // namespace dz::mem
