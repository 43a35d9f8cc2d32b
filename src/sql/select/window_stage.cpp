// Window functions are computed by the select-operator layer, which is not
// in this build yet; until it lands the stage refuses the statement.
#include "sql/select/window_stage.hpp"

namespace dz::sql {

Result<QueryResult, SqlError> evaluate_window_functions(std::vector<Row>, const PipelineInput&) {
  return fail(SqlError::unsupported("window functions"));
}

}  // namespace dz::sql
