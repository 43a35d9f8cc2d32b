// Page bodies that copy-on-write has copied, process-wide: tests bound the
// copies of an operation with it (each page a transaction changes should be
// copied once, into the handle it then writes).
#pragma once

#include <cstdint>

namespace dz::txn {

uint64_t cow_page_copies();

}  // namespace dz::txn
