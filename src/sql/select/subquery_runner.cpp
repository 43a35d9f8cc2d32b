#include "sql/select/subquery_runner.hpp"

namespace dz::sql {

SubqueryCallback always_run(const SubqueryRunner& runner) {
  return [&runner](const SelectStmt& stmt) -> Result<std::optional<SubqueryResult>, SqlError> {
    return std::optional<SubqueryResult>(DZ_TRY(runner(stmt)));
  };
}

}  // namespace dz::sql
