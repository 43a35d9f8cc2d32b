// How many descents from the root `WriteTxn::table_delete_batch` has made on
// this thread, and how many trees or subtrees its batches loaded first:
// tests bound the work of a batch by them.
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t batch_delete_descents_for_testing();
uint64_t batch_delete_preloads_for_testing();

}  // namespace dz::txn
