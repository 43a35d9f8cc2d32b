// The ANN top-k's output rows written into a caller's reused flat buffer
// instead of a result's rows: for a caller inside the engine that reads
// thousands of candidates of a few columns (recall's pool) and would
// otherwise pay for one row per candidate, built, moved, read back and
// freed. The statement still runs whole through the connection (the same
// plan, search, cut, tie order, read charges and errors); only where its
// output rows land differs. A statement the road cannot serve that way
// answers with its rows as always and leaves the buffer unfilled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sql/types/value.hpp"

namespace dz::sql {

struct AnnTopKColumns {
  size_t width = 0;      // cells per output row: the statement's SELECT items
  size_t rows = 0;       // output rows written by the last statement
  bool filled = false;   // whether the last statement wrote its rows here
  // Each candidate's cells in arrival order (candidate i's item k at
  // i * width + k; only cells that need no allocation (numbers, times)
  // unless an item is a text or the like), and the candidates' ranking:
  // output row r is candidate order[first + r], left where it arrived.
  // Kept between statements.
  std::vector<Value> collected;
  std::vector<size_t> order;
  size_t first = 0;
  // Set by a caller that reads the distance as a number: the distance items
  // are then left unwritten in the cells and output row r's distance is
  // distances[r], rather than a REAL made per row and read back.
  bool typed_distances = false;
  std::vector<double> distances;

  std::span<const Value> row(size_t r) const {
    return std::span<const Value>(collected).subspan(order[first + r] * width, width);
  }
};

// Hands `out` to the next ANN top-k this thread runs whose SELECT list has
// `out.width` items, until the scope ends; `out` starts unfilled.
class AnnTopKColumnsScope {
 public:
  explicit AnnTopKColumnsScope(AnnTopKColumns& out);
  ~AnnTopKColumnsScope();
  AnnTopKColumnsScope(const AnnTopKColumnsScope&) = delete;
  AnnTopKColumnsScope& operator=(const AnnTopKColumnsScope&) = delete;

 private:
  AnnTopKColumns* previous_;
};

// The buffer handed to this thread's next ANN top-k of `width` items, taken
// so that no later statement writes it; none when there is none.
AnnTopKColumns* take_ann_topk_columns(size_t width);

}  // namespace dz::sql
