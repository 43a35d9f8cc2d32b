#include "sql/select/table_rows.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

Result<TableRows, SqlError> execute_access_path_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  const Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  const std::optional<IndexDecodePlan> plan = DZ_TRY(build_index_decode_plan(table, stmt, cancel));
  std::optional<PlannedDecode> planned;
  if (plan) planned = PlannedDecode{&*plan, &table.ensure_column_map(), where};
  const AccessPath path = plan_access_path(table, where, true);
  AccessRows rows = DZ_TRY(execute_access_path(txn, table, where, limit_hint, path, planned ? &*planned : nullptr));
  return TableRows{std::move(rows.rows), rows.where_applied};
}

}  // namespace dz::sql
