// The checks a page body read straight from the file passes before a read
// snapshot hands it out: the frame holds the page asked for, no
// transaction newer than the snapshot stamped it, and its cells decode.
// Shared by the snapshot's own uncached read and by batched readers that
// load frames side by side and must refuse exactly what it refuses.
#pragma once

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/frame.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page_id.hpp"

namespace dz::txn {

Result<void, storage::StorageError> check_snapshot_page(const storage::CommitRecord& record, storage::PageId id,
                                                        storage::BodyView body);

}  // namespace dz::txn
