// JSON_TABLE in FROM, evaluated into rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/json/row_source.hpp"
#include "sql/parser/json_table_column.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Every row of the source document under the root path (NULL: no rows,
// the columns still named).
Result<JsonRowSet, SqlError> eval_json_table_source(const Value& source, std::string_view root_path,
                                                    const std::vector<JsonTableColumn>& columns,
                                                    const CancelFlag* cancel);

}  // namespace dz::sql
