// How many descents from the root `WriteTxn::table_delete_batch` has made on
// this thread: tests bound the work of a batch by it.
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t batch_delete_descents_for_testing();

}  // namespace dz::txn
