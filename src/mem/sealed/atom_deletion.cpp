#include "mem/sealed/atom_deletion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

Result<std::vector<int64_t>, MemoryError> region_atoms_among(sql::Connection& conn, int64_t region_id,
                                                             std::string_view atom_table,
                                                             std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  const sql::Value params[] = {sql::Value::integer(region_id)};
  sql::ExecutionResult found = DZ_TRY(execute_params(
      conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, join_ids(sorted_ids(ids))),
      params));
  std::vector<int64_t> atoms;
  if (!found.is_query()) return atoms;
  const sql::QueryResult rows = std::move(found).take_query();
  atoms.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) atoms.push_back(DZ_TRY(value_as_i64(row[0])));
  std::sort(atoms.begin(), atoms.end());
  return atoms;
}

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::span<const int64_t> atoms,
                                                      bool with_similarity_policies, bool with_similarity_edges) {
  const std::string list = join_ids(atoms);
  std::vector<std::string> out;
  out.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", list));
  if (with_similarity_policies) {
    out.push_back(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", list));
  }
  if (with_similarity_edges) {
    out.push_back(fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", list));
  }
  out.push_back(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", list));
  out.push_back(fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, list));
  return out;
}

Result<uint64_t, MemoryError> delete_atoms_and_dependents(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges) {
  if (atoms.empty()) return uint64_t{0};
  const sql::Value region[] = {sql::Value::integer(region_id)};
  const std::vector<std::string> statements =
      build_atom_delete_statements(atom_table, atoms, with_similarity_policies, with_similarity_edges);
  uint64_t deleted = 0;
  for (size_t i = 0; i < statements.size(); ++i) {
    const bool last = i + 1 == statements.size();
    sql::ExecutionResult result =
        DZ_TRY(execute_params(conn, statements[i], last ? std::span<const sql::Value>(region) : std::span<const sql::Value>()));
    deleted = result.is_rows_affected() ? result.affected() : 0;
  }
  return deleted;
}

Result<uint64_t, MemoryError> delete_atoms_recovery_batch(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges) {
  if (atoms.empty()) return uint64_t{0};
  std::vector<sql::RecoveryStatement> batch;
  for (std::string& statement :
       build_atom_delete_statements(atom_table, atoms, with_similarity_policies, with_similarity_edges)) {
    batch.push_back(sql::RecoveryStatement{std::move(statement), {}});
  }
  batch.back().params.push_back(sql::Value::integer(region_id));
  std::vector<sql::ExecutionResult> results = DZ_TRY(conn.execute_recovery_batch(batch));
  if (results.empty() || !results.back().is_rows_affected()) return uint64_t{0};
  return results.back().affected();
}

}  // namespace dz::mem
