// JSON_TABLE in FROM, evaluated into rows. The statement tree and the JSON
// layer each declare their own column record under the same name, so this
// header passes columns in a record of its own and the two never meet in
// one translation unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/json/row_source.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct JsonTableColumnDesc {
  enum class Kind : uint8_t { Named, Ordinality, Nested };
  Kind kind = Kind::Named;
  std::string name;
  DataType type;
  std::string path;
  bool exists = false;
  std::vector<JsonTableColumnDesc> columns;  // Nested
};

// Every row of the source document under the root path (NULL: no rows,
// the columns still named).
Result<JsonRowSet, SqlError> eval_json_table_source(const Value& source, std::string_view root_path,
                                                    const std::vector<JsonTableColumnDesc>& columns,
                                                    const CancelFlag* cancel);

}  // namespace dz::sql
