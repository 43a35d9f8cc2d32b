#include "sql/select/subquery_runner.hpp"

#include "sql/select/first_row_query.hpp"

namespace dz::sql {

Result<SubqueryResult, SqlError> run_subquery(const SubqueryRunner& runner, const SelectStmt& stmt,
                                              RowsWanted wanted) {
  if (wanted == RowsWanted::First) {
    if (const std::optional<SelectStmt> first = first_row_query(stmt)) return runner(*first);
  }
  return runner(stmt);
}

SubqueryCallback always_run(const SubqueryRunner& runner) {
  return [&runner](const SelectStmt& stmt, RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    return std::optional<SubqueryResult>(DZ_TRY(run_subquery(runner, stmt, wanted)));
  };
}

SubqueryCallback run_whole(const SubqueryRunner& runner) {
  return [&runner](const SelectStmt& stmt, RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    return std::optional<SubqueryResult>(DZ_TRY(runner(stmt)));
  };
}

}  // namespace dz::sql
