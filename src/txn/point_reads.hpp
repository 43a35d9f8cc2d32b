// Point reads by key (`ReadTxn::tree_get`) that snapshots have made on the
// calling thread: tests bound the reads a statement makes by key with it
// (small reads run on the caller's thread).
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t point_reads_on_this_thread();

}  // namespace dz::txn
