// Descents from a tree's root to a leaf that write transactions have made,
// process-wide: tests bound the descents of a statement with it (a point
// UPDATE by key reads and writes its row through one).
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t write_descents();

}  // namespace dz::txn
