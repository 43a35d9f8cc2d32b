// JSON_TABLE: a root path selects the items that give rows; columns pick
// values from each item by dollar paths, count items, or nest further paths
// whose items multiply the rows. Rows stream out one per pull: nested groups
// are restarted rather than kept, so memory stays bounded by the document
// however many rows the combinations produce.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/parser/json_table_column.hpp"
#include "sql/json/path_arg.hpp"
#include "sql/json/row_source.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {


// The output column names: nested lists flattened in place.
std::vector<std::string> json_table_column_names(std::span<const JsonTableColumn> columns);

// The nodes a dollar path selects from `node` (a final [*] unwraps arrays
// once more).
Result<std::vector<const json::JsonValue*>, SqlError> json_table_path_nodes(const json::JsonValue& node,
                                                                            const JsonPathSteps& steps,
                                                                            CancelProbe& probe);

// Appends the rows one context node gives for a column list.
Result<void, SqlError> eval_json_table(const json::JsonValue& context, std::span<const JsonTableColumn> columns,
                                       int64_t ordinality, std::vector<Row>& rows, CancelProbe& probe);

// The whole FROM item as a row source: `source` is the evaluated document
// (NULL gives no rows). The flag is read on every pull.
Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_table(const Value& source, std::string_view root_path,
                                                                 std::vector<JsonTableColumn> columns,
                                                                 const CancelFlag* flag);

// The probe steps a JSON_TABLE source has taken so far (0 without a flag).
uint64_t json_table_probe_steps(const JsonRowSource& source);

}  // namespace dz::sql
