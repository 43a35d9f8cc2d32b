#include "mem/sealed/atom_deletion.hpp"

#include <fmt/format.h>

namespace dz::mem {

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, std::string_view id_list,
                                                      bool with_similarity_policies, bool with_similarity_edges) {
  const std::string atoms = fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list);
  std::vector<std::string> out;
  out.push_back(fmt::format("DELETE FROM memory_idempotency WHERE atom_id IN ({})", atoms));
  if (with_similarity_policies) {
    out.push_back(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id IN ({})", atoms));
  }
  if (with_similarity_edges) {
    out.push_back(fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  }
  out.push_back(fmt::format("DELETE FROM memory_edges WHERE src_id IN ({0}) OR dst_id IN ({0})", atoms));
  out.push_back(fmt::format("DELETE FROM {} WHERE region_id = $1 AND id IN ({})", atom_table, id_list));
  return out;
}

Result<uint64_t, MemoryError> delete_atoms_and_dependents(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::string_view id_list,
                                                          bool with_similarity_policies, bool with_similarity_edges) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  uint64_t deleted = 0;
  for (const std::string& statement :
       build_atom_delete_statements(atom_table, id_list, with_similarity_policies, with_similarity_edges)) {
    sql::ExecutionResult result = DZ_TRY(conn.execute_prepared(statement, params));
    deleted = result.is_rows_affected() ? result.affected() : 0;
  }
  return deleted;
}

Result<uint64_t, MemoryError> delete_atoms_recovery_batch(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::string_view id_list,
                                                          bool with_similarity_policies, bool with_similarity_edges) {
  std::vector<sql::RecoveryStatement> batch;
  for (std::string& statement :
       build_atom_delete_statements(atom_table, id_list, with_similarity_policies, with_similarity_edges)) {
    batch.push_back(sql::RecoveryStatement{std::move(statement), {sql::Value::integer(region_id)}});
  }
  std::vector<sql::ExecutionResult> results = DZ_TRY(conn.execute_recovery_batch(batch));
  if (results.empty() || !results.back().is_rows_affected()) return uint64_t{0};
  return results.back().affected();
}

}  // namespace dz::mem
