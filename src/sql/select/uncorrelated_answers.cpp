#include "sql/select/uncorrelated_answers.hpp"

#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"

namespace dz::sql {

namespace {

// Calls `found` on each subquery that reads no column of `scope`; answers
// it with what `found` gives.
template <class Found>
Result<SelectStmt, SqlError> visit_uncorrelated(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                const SourceScope& scope, const CancelFlag* cancel,
                                                const Found& found) {
  const SubqueryCallback callback = [&](const SelectStmt& sub,
                                        RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
    if (DZ_TRY(subquery_outer_columns(schema, &ctes, sub, scope, cancel))) return std::optional<SubqueryResult>();
    return found(sub, wanted);
  };
  return prepare_select_answered(stmt, callback);
}

}  // namespace

Result<SelectStmt, SqlError> answer_uncorrelated(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                 const SourceScope& scope, const SubqueryRunner& runner,
                                                 const CancelFlag* cancel) {
  return visit_uncorrelated(schema, ctes, stmt, scope, cancel,
                            [&](const SelectStmt& sub, RowsWanted wanted) -> Result<std::optional<SubqueryResult>, SqlError> {
                              return std::optional<SubqueryResult>(DZ_TRY(run_subquery(runner, sub, wanted)));
                            });
}

Result<bool, SqlError> holds_uncorrelated(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                          const SourceScope& scope, const CancelFlag* cancel) {
  bool any = false;
  DZ_CHECK(visit_uncorrelated(schema, ctes, stmt, scope, cancel,
                              [&](const SelectStmt&, RowsWanted) -> Result<std::optional<SubqueryResult>, SqlError> {
                                any = true;
                                return std::optional<SubqueryResult>();
                              }));
  return any;
}

}  // namespace dz::sql
