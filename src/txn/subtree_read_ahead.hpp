// The pages a write transaction's whole-tree load (every page of a table,
// for a walk over all of its entries) took from its read-ahead rather than
// reading them one by one, process-wide, so that tests can see the tree was
// read on the thread pool.
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t subtree_pages_read_ahead();

}  // namespace dz::txn
