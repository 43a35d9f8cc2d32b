// Candidate rows laid out as the ANN top-k's output rows. When every SELECT
// item is a bare stored column or the ORDER BY distance, a hit's wanted
// cells are decoded straight into a row of the items' width, in item order,
// and that row becomes the output row once the distance items are filled
// in: no row as wide as the table is made, and none is copied into the
// projection. A row decoded whole (a hit whose vector cell could not be read
// in place, a row of the tail) is brought to that layout.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/ann/ann_topk_columns.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/sort/families.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class AnnItemRows {
 public:
  // None unless every item is a bare column that is not VIRTUAL or, where
  // `distance_items` says so, the ORDER BY distance.
  static std::optional<AnnItemRows> make(const TableSchema& table, const SelectStmt& select,
                                         const std::vector<bool>& distance_items);

  // The item row of a stored entry, the distance items left NULL.
  Result<Row, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> value,
                               const EvalSession* session) const;
  // As decode, into `row`, which keeps its storage between entries (the
  // distance items stay NULL).
  Result<void, SqlError> decode_into(std::span<const uint8_t> key, std::span<const uint8_t> value, Row& row,
                                     const EvalSession* session) const;
  // The item row of a row decoded whole.
  Row from_table_row(const Row& row) const;
  // The same cells written into `out` (one per item).
  void cells_from_table_row(const Row& row, std::span<Value> out) const;

  // The output of the kept candidates, each with a distance.
  Result<QueryResult, SqlError> finish(std::span<AnnCandidate> kept, const SelectStmt& select,
                                       const CancelFlag* cancel) const;
  // As finish, for candidates whose cells wait in `out.collected` (candidate
  // i's at i * width): rows `order[skip .. skip + keep)` written into
  // `out.cells`; the result names the columns and holds no row.
  Result<QueryResult, SqlError> finish_columns(std::span<const AnnCandidate> candidates, size_t skip, size_t keep,
                                               AnnTopKColumns& out, const SelectStmt& select,
                                               const CancelFlag* cancel) const;

  // Item rows made, process-wide (by decode and from_table_row): tests bound
  // the rows a statement builds.
  static uint64_t rows_built();

 private:
  std::vector<std::optional<size_t>> columns_;  // per item: its column, none for the distance
  PreparedIndex decode_;                        // each column into the first item that names it
  std::vector<std::pair<size_t, size_t>> repeats_;  // (first item, later item) naming one column

  QueryResult named_columns(const SelectStmt& select) const;
};

}  // namespace dz::sql
