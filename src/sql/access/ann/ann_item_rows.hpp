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
  // The item row of a row decoded whole.
  Row from_table_row(const Row& row) const;

  // The output of the kept candidates, each with a distance.
  Result<QueryResult, SqlError> finish(std::span<AnnCandidate> kept, const SelectStmt& select,
                                       const CancelFlag* cancel) const;

 private:
  std::vector<std::optional<size_t>> columns_;  // per item: its column, none for the distance
  PreparedIndex decode_;                        // each column into the first item that names it
  std::vector<std::pair<size_t, size_t>> repeats_;  // (first item, later item) naming one column
};

}  // namespace dz::sql
