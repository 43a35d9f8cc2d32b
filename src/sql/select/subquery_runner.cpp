#include "sql/select/subquery_runner.hpp"

#include "sql/select/output_columns.hpp"

namespace dz::sql {

SubqueryCallback always_run(const SubqueryRunner& runner) {
  return [&runner](const SelectStmt& stmt) -> Result<std::optional<SubqueryResult>, SqlError> {
    return std::optional<SubqueryResult>(DZ_TRY(runner(stmt)));
  };
}

std::vector<Collation> select_output_collations(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                size_t n) {
  SelectBody body;
  body.v = Box<SelectStmt>(stmt);
  return query_output_collations(schema, ctes, body, n);
}

}  // namespace dz::sql
