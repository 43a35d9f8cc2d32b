// The decode plans of a single-table read, prepared once per statement and
// used for every row: which columns a SELECT reads (projection), and the
// filter/completion split that lets a scan decode only the WHERE's columns
// before it knows whether the row qualifies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/access_path.hpp"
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
// The plan that reads only `positions` (sorted, each once), the WHERE's
// columns first when there is one: for a caller that knows every column its
// statement reads, so that a row's other cells are never decoded.
IndexDecodePlan build_named_decode_plan(const TableSchema& table, std::span<const size_t> positions,
                                        const Expr* where);

class Schema;

// Reading a projection of plain stored columns at fixed offsets: valid for
// a row whose header and NULL bits match the probe.
struct FixedWidthCell {
  bool fixed = false;  // the cell has a fixed size
  size_t payload_size = 0;
  size_t offset = 0;  // from the first cell
  size_t output = 0;
  uint8_t tag = 0;
};
struct FixedWidthProbe {
  uint16_t header = 0;         // physical slot count | 0x8000
  size_t cells_start = 0;      // header plus NULL bitmap
  std::vector<uint8_t> null_mask;  // bits of every slot up to the highest needed
  std::vector<FixedWidthCell> cells;
};
struct FixedWidthRead {
  uint8_t mode = 2;  // 0 cells only, 1 cells and the key column, 2 no slot reads
  std::vector<std::pair<size_t, size_t>> slots;  // (physical slot, output index), by slot
  std::optional<FixedWidthProbe> probe;
  bool pk_is_integer = false;
  bool in_order = false;
};

namespace decode {
struct WholeRow {
  std::optional<PreparedIndex> extractor;  // with dropped columns only
  // Key-first: the first column is the whole primary key, kept in the
  // entry key only, and the row's cells are the other columns in order.
  bool simple_layout = false;
};
struct ColumnList {
  FixedWidthRead fast_path;
  std::vector<size_t> positions;  // output order, repeats allowed
  std::optional<PreparedIndex> extractor;
  bool distinct = true;
};
struct Computed {
  std::vector<Expr> exprs;
  std::optional<PreparedIndex> extractor;
};
}  // namespace decode

// How a stored row becomes the output row of a single-table SELECT list.
using RowDecodePlan = std::variant<decode::WholeRow, decode::ColumnList, decode::Computed>;

// Nothing when the list holds what only the general evaluator computes
// (calls, casts, parameters, subqueries, LIKE, ...).
std::optional<RowDecodePlan> build_row_decode_plan(const std::vector<SelectColumn>& items, const TableSchema& table);

// A primary-key value of a cached statement: a literal, `$N`, or a key
// constant of them evaluated at each run.
struct KeySlot {
  std::variant<Value, uint64_t, std::shared_ptr<const Expr>> source;
};

// What a simple single-table SELECT with a WHERE needs at run time; the
// key form when the WHERE fixes every key column by equality with a key
// constant (`expr_is_key_constant`).
struct SimpleSelectPlan {
  RowDecodePlan row_plan;
  Expr where_expr;
  std::string table_name;
  TableSchema table;
  std::vector<std::string> column_names;
  std::optional<std::vector<KeySlot>> key_template;  // the key form
  std::vector<size_t> needed_columns;                // the scan form
  std::optional<IndexDecodePlan> decode;
};

std::optional<SimpleSelectPlan> build_simple_select_plan(const Schema& schema, const SelectStmt& select);

// For an index path whose entries hold every needed column: column
// position -> key item index.
std::optional<std::vector<std::pair<size_t, size_t>>> covering_index_columns(const TableSchema& table,
                                                                              const AccessPath& path,
                                                                              std::span<const size_t> needed);
bool select_uses_covering_index(const Schema& schema, const SelectStmt& select);

// The output names of a SELECT list: alias, else the expression's name; a
// wildcard gives the table's column names.
std::vector<std::string> projection_column_names(const std::vector<SelectColumn>& items,
                                                 const std::vector<ColumnDef>& columns);

// A row-independent expression evaluated to an INTEGER (LIMIT, OFFSET, k);
// any other result is TypeMismatch expecting "INTEGER".
Result<int64_t, SqlError> eval_const_integer(const Expr& e);

bool expr_contains_window_function(const Expr& e);

}  // namespace dz::sql
