// Candidate rows laid out as the ANN top-k's output rows. When every SELECT
// item is a bare stored column or the ORDER BY distance, a hit's wanted
// cells are decoded straight into a row of the items' width, in item order,
// and that row becomes the output row once the distance items are filled
// in: no row as wide as the table is made, and none is copied into the
// projection. A row decoded whole (a hit whose vector cell could not be read
// in place, a row of the tail) is brought to that layout.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/ann/ann_residual.hpp"
#include "sql/access/ann/ann_topk_columns.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/sort/families.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Where a stored vector cell keeps its floats (little-endian, at any
// alignment) when the cell is present, of `width` elements and whole; none
// sends the row to the whole-row decode, which reports any fault as it
// always has.
const uint8_t* stored_vector_cell_floats(const SlotSpot& spot, size_t width);
// As stored_vector_cell_floats, for the cell in slot `slot` of a stored row.
const uint8_t* stored_vector_floats(std::span<const uint8_t> row, size_t slot, size_t width);

// What one walk of a hit's stored row found (`AnnItemRows::read_hit`).
struct AnnHitCells {
  bool passes = false;              // the residual condition held on the stored bytes
  const uint8_t* floats = nullptr;  // the vector cell's floats; none: the row is to be decoded whole
};

// What a read of a hit made ahead of its turn found
// (`AnnItemRows::read_hit_ahead`).
struct AnnHitAhead {
  enum class Outcome : uint8_t {
    Left,      // not read ahead: the hit is read in its turn, as always
    Rejected,  // the residual condition failed on the stored bytes
    Read,      // the condition held and the items' cells are written
  };
  Outcome outcome = Outcome::Left;
  const uint8_t* floats = nullptr;  // Read: the vector cell's floats
};

// The walks of one statement's hits read ahead, counted as their turns
// come and added to `AnnItemRows::hit_walks` once, when the statement's
// loop over its hits ends: an atomic add per statement, not per hit.
class AnnHitWalkTally {
 public:
  AnnHitWalkTally() = default;
  AnnHitWalkTally(const AnnHitWalkTally&) = delete;
  AnnHitWalkTally& operator=(const AnnHitWalkTally&) = delete;
  ~AnnHitWalkTally();
  void add() { ++count_; }

 private:
  uint64_t count_ = 0;
};

class AnnItemRows {
 public:
  // None unless every item is a bare column that is not VIRTUAL or, where
  // `distance_items` says so, the ORDER BY distance.
  static std::optional<AnnItemRows> make(const TableSchema& table, const SelectStmt& select,
                                         const std::vector<bool>& distance_items);

  // The item row of a stored entry, the distance items left NULL.
  Result<Row, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> value,
                               const EvalSession* session) const;
  // The residual condition tested on a hit's stored entry, its vector cell
  // (slot `vector_slot`, `width` floats) found and, when the condition holds
  // and the cell has floats, the items decoded into `out` (one cell per
  // item; the distance items left as they are): all from one walk of the
  // row's cells. Answers, rejection counts and errors are those of
  // `residual.stored_passes`, then the cell lookup, then `decode`; a cell
  // the walk cannot take as it lies (a column the row predates, a fault)
  // is left to `decode`'s own reading of the row. `cell_starts`: the stored
  // row's `row_cell_starts` when kept, else empty.
  Result<AnnHitCells, SqlError> read_hit(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                         std::span<const uint32_t> cell_starts, const AnnResidual& residual,
                                         size_t vector_slot, size_t width, std::span<Value> out,
                                         const EvalSession* session) const;
  // read_hit's one walk made ahead of the hit's turn, on any thread at
  // once: no count is taken (`count_ahead` takes read_hit's in the hit's
  // turn), and a hit read_hit would answer otherwise than from that walk
  // (an error, a vector cell without floats of `width`, a cell the walk
  // cannot take as it lies) is left to its turn, where read_hit reads it.
  // The INTEGER key of `row_id` is written into `key` only when the
  // condition or the items read it (most conditions and items read row
  // cells and the row id alone); `cell_starts` the stored row's
  // `row_cell_starts` when kept, else empty.
  AnnHitAhead read_hit_ahead(int64_t row_id, std::vector<uint8_t>& key, std::span<const uint8_t> value,
                             std::span<const uint32_t> cell_starts, const AnnResidual& residual, size_t vector_slot,
                             size_t width, std::span<Value> out) const;
  // The counts read_hit takes for a hit that `read_hit_ahead` read, its
  // walk into `walks`.
  static void count_ahead(const AnnHitAhead& hit, const AnnResidual& residual, AnnHitWalkTally& walks);
  // The item row of a row decoded whole.
  Row from_table_row(const Row& row) const;
  // The same cells written into `out` (one per item).
  void cells_from_table_row(const Row& row, std::span<Value> out) const;

  // The output of the kept candidates, each with a distance.
  Result<QueryResult, SqlError> finish(std::span<AnnCandidate> kept, const SelectStmt& select,
                                       const CancelFlag* cancel) const;
  // As finish, for candidates whose cells wait in `out.collected` (candidate
  // i's at i * width): the rows are candidates `order[skip .. skip + keep)`,
  // their distance items written where they lie (or into `out.distances`
  // when `out.typed_distances`); the result names the columns and holds no
  // row.
  Result<QueryResult, SqlError> finish_columns(std::span<const AnnCandidate> candidates, size_t skip, size_t keep,
                                               AnnTopKColumns& out, const SelectStmt& select,
                                               const CancelFlag* cancel) const;

  // Item rows made, process-wide (by decode and from_table_row): tests bound
  // the rows a statement builds.
  static uint64_t rows_built();
  // Walks of stored rows read_hit made, process-wide: one per hit in one
  // walk (two when a cell is left to the whole decode), up to three else.
  static uint64_t hit_walks();
  // Whether read_hit reads a hit in one walk (else one walk each for the
  // condition, the vector cell and the decode, as the rows road does). On
  // in production; tests turn it off to compare the two.
  static std::atomic<bool>& one_walk_switch();

 private:
  std::vector<std::optional<size_t>> columns_;  // per item: its column, none for the distance
  std::vector<size_t> distance_items_;          // the items that are the distance, ascending
  PreparedIndex decode_;                        // each column into the first item that names it
  PreparedIndex key_decode_;                    // decode_'s key columns alone
  // The item of a lone INTEGER key column, when key_decode_ reads only that:
  // a hit read ahead writes its row id there instead of decoding its key.
  std::optional<size_t> integer_key_item_;
  std::vector<std::pair<size_t, size_t>> repeats_;  // (first item, later item) naming one column

  QueryResult named_columns(const SelectStmt& select) const;
  // decode_'s columns decoded from the entry, the way `decode` decodes them.
  Result<void, SqlError> decode_cells(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                      std::span<Value> out, const EvalSession* session) const;
};

}  // namespace dz::sql
