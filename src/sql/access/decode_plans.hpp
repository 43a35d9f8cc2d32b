// The decode plans of a single-table read, prepared once per statement and
// used for every row: which columns a SELECT reads (projection), and the
// filter/completion split that lets a scan decode only the WHERE's columns
// before it knows whether the row qualifies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Every column a SELECT reads; no extractor when whole rows are decoded.
struct ProjectionPlan {
  std::optional<PreparedIndex> extractor;
  const TableSchema* table = nullptr;
};

// `output`: every column the SELECT reads. With a WHERE, `filter` reads the
// WHERE's columns and `completion` the rest of `output`.
struct IndexDecodePlan {
  PreparedIndex output;
  std::optional<PreparedIndex> filter;
  std::optional<PreparedIndex> completion;
};

Result<ProjectionPlan, SqlError> build_projection_plan(const TableSchema& table, const SelectStmt& select,
                                                       const CancelFlag* cancel);
// Nothing when the table has neither dropped columns nor DEFAULTs (rows are
// then decoded whole).
Result<std::optional<IndexDecodePlan>, SqlError> build_index_decode_plan(const TableSchema& table,
                                                                         const SelectStmt& select,
                                                                         const CancelFlag* cancel);

// The output names of a SELECT list: alias, else the expression's name; a
// wildcard gives the table's column names.
std::vector<std::string> projection_column_names(const std::vector<SelectColumn>& items,
                                                 const std::vector<ColumnDef>& columns);

// A row-independent expression evaluated to an INTEGER (LIMIT, OFFSET, k);
// any other result is TypeMismatch expecting "INTEGER".
Result<int64_t, SqlError> eval_const_integer(const Expr& e);

bool expr_contains_window_function(const Expr& e);

}  // namespace dz::sql
