// Set-returning JSON functions in FROM: JSON(B)_EACH, JSON(B)_EACH_TEXT,
// JSON(B)_OBJECT_KEYS, JSON(B)_ARRAY_ELEMENTS, JSON(B)_ARRAY_ELEMENTS_TEXT,
// and the rows of JSONB_POPULATE_RECORD and JSONB_POPULATE_RECORDSET.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/row_source.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The ten function names are matched without regard to ASCII case; messages
// carry the name as written. A NULL argument gives the column names and no
// rows. The source keeps the parsed document and builds one row per pull.
Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_table_function(std::string_view name,
                                                                          std::span<const Value> args,
                                                                          const CancelFlag* flag);
Result<JsonRowSet, SqlError> eval_json_table_function(std::string_view name, std::span<const Value> args,
                                                      const CancelFlag* flag);

// One column of the record type of the populate functions (a table's column).
struct JsonRecordColumn {
  std::string name;
  DataType type;
};

// The members of one object mapped onto the columns by exact name; missing
// and null members give NULL, other values are cast to the column's type.
Result<Row, SqlError> json_populate_row(const json::JsonObject& members, std::span<const JsonRecordColumn> columns,
                                        const CancelFlag* flag);

// One row per element of an array document (each must be an object).
Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_populate_source(json::JsonValue array,
                                                                           std::vector<JsonRecordColumn> columns,
                                                                           const CancelFlag* flag);
Result<std::vector<Row>, SqlError> eval_json_populate_source(const json::JsonArray& elements,
                                                             std::span<const JsonRecordColumn> columns,
                                                             const CancelFlag* flag);

SqlError populate_record_object_error();
SqlError populate_recordset_array_error();

}  // namespace dz::sql
