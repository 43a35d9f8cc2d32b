// The per-thread buffers of the single-pass upsert: the OLD and NEW rows,
// the physical row, the encoded row and the pair of vectors that widening
// an old row needs. One statement row at a time borrows them; a second
// borrow on the same thread is a program error, never a user's, and throws.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/types/value.hpp"

namespace dz::sql {

struct UpsertScratch {
  std::vector<Value> old_row;
  std::vector<Value> new_row;
  std::vector<Value> physical;
  std::vector<uint8_t> encoded;
  std::vector<Value> widen_row;
  std::vector<Value> widen_cells;
};

// Borrows the calling thread's scratch for as long as it lives; gives it
// back on every path out.
class UpsertScratchBorrow {
 public:
  UpsertScratchBorrow();
  ~UpsertScratchBorrow();
  UpsertScratchBorrow(const UpsertScratchBorrow&) = delete;
  UpsertScratchBorrow& operator=(const UpsertScratchBorrow&) = delete;

  UpsertScratch& get() { return *scratch_; }

 private:
  UpsertScratch* scratch_;
};

}  // namespace dz::sql
