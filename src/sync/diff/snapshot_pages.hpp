// Several page bodies of a read snapshot at once, each with the outcome
// `ReadTxn::read_page_uncached` gives for it: the frames are read straight
// from the file (nothing enters the buffer pool) and their tags are
// computed side by side (in vector lanes, or in interleaved pairs where the
// processor has the SHA instructions but no lanes), which costs a thread
// less per page than checking them one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/page/page.hpp"
#include "txn/read_txn.hpp"

namespace dz::sync {

using PageBody = std::array<uint8_t, storage::kPageBodySize>;
// A page body read, held where the read left it.
using PageBodyRef = std::shared_ptr<const PageBody>;
using PageRead = Result<PageBodyRef, storage::StorageError>;

// `out[i]` receives the body of `ids[i]` or its error. Runs on the calling
// thread.
void read_snapshot_pages(txn::ReadTxn& snapshot, std::span<const uint32_t> ids, std::span<std::optional<PageRead>> out);

// Pages per call of `read_snapshot_pages` that fill its lanes or pairs; 1
// where their tags can only be computed one at a time.
size_t snapshot_page_group();

}  // namespace dz::sync
