#include "mem/sealed/atom_deletion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::mem {

namespace {

sql::Value id_array(std::span<const int64_t> atoms) {
  std::vector<sql::Value> ids;
  ids.reserve(atoms.size());
  for (int64_t id : atoms) ids.push_back(sql::Value::integer(id));
  return sql::Value::array(std::move(ids));
}

}  // namespace

Result<std::vector<int64_t>, MemoryError> region_atoms_among(sql::Connection& conn, int64_t region_id,
                                                             std::string_view atom_table,
                                                             std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<int64_t>{};
  const sql::Value params[] = {sql::Value::integer(region_id), id_array(ids)};
  sql::ExecutionResult found = DZ_TRY(
      execute_params(conn, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id = ANY($2)", atom_table), params));
  std::vector<int64_t> atoms;
  if (!found.is_query()) return atoms;
  const sql::QueryResult rows = std::move(found).take_query();
  atoms.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) atoms.push_back(DZ_TRY(value_as_i64(row[0])));
  std::sort(atoms.begin(), atoms.end());
  return atoms;
}

std::vector<std::string> build_atom_delete_statements(std::string_view atom_table, bool with_similarity_policies,
                                                      bool with_similarity_edges) {
  std::vector<std::string> out;
  out.push_back("DELETE FROM memory_idempotency WHERE atom_id = ANY($1)");
  if (with_similarity_policies) out.push_back("DELETE FROM memory_similarity_policies WHERE src_id = ANY($1)");
  if (with_similarity_edges) {
    out.push_back("DELETE FROM memory_similarity_edges WHERE src_id = ANY($1) OR dst_id = ANY($1)");
  }
  out.push_back("DELETE FROM memory_edges WHERE src_id = ANY($1) OR dst_id = ANY($1)");
  out.push_back(fmt::format("DELETE FROM {} WHERE region_id = $2 AND id = ANY($1)", atom_table));
  return out;
}

Result<uint64_t, MemoryError> delete_atoms_and_dependents(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges) {
  if (atoms.empty()) return uint64_t{0};
  const sql::Value params[] = {id_array(atoms), sql::Value::integer(region_id)};
  const std::vector<std::string> statements =
      build_atom_delete_statements(atom_table, with_similarity_policies, with_similarity_edges);
  uint64_t deleted = 0;
  for (size_t i = 0; i < statements.size(); ++i) {
    const bool last = i + 1 == statements.size();
    sql::ExecutionResult result =
        DZ_TRY(execute_params(conn, statements[i], std::span<const sql::Value>(params).first(last ? 2 : 1)));
    deleted = result.is_rows_affected() ? result.affected() : 0;
  }
  return deleted;
}

Result<void, MemoryError> delete_atom_dependents(sql::Connection& conn, std::span<const int64_t> atoms,
                                                 bool with_similarity_policies, bool with_similarity_edges) {
  if (atoms.empty()) return {};
  const sql::Value ids[] = {id_array(atoms)};
  std::vector<std::string> statements = build_atom_delete_statements("", with_similarity_policies, with_similarity_edges);
  statements.pop_back();
  for (const std::string& statement : statements) DZ_TRY(execute_params(conn, statement, ids));
  return {};
}

Result<uint64_t, MemoryError> delete_atoms_recovery_batch(sql::Connection& conn, int64_t region_id,
                                                          std::string_view atom_table, std::span<const int64_t> atoms,
                                                          bool with_similarity_policies, bool with_similarity_edges,
                                                          std::vector<std::string> first) {
  if (atoms.empty()) return uint64_t{0};
  const sql::Value ids = id_array(atoms);
  std::vector<sql::RecoveryStatement> batch;
  for (std::string& statement : first) batch.push_back(sql::RecoveryStatement{std::move(statement), {}});
  for (std::string& statement : build_atom_delete_statements(atom_table, with_similarity_policies, with_similarity_edges)) {
    batch.push_back(sql::RecoveryStatement{std::move(statement), {ids}});
  }
  batch.back().params.push_back(sql::Value::integer(region_id));
  std::vector<sql::ExecutionResult> results = DZ_TRY(conn.execute_recovery_batch(batch));
  if (results.empty() || !results.back().is_rows_affected()) return uint64_t{0};
  return results.back().affected();
}

}  // namespace dz::mem
