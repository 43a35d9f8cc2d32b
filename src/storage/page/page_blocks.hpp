// Memory for the pages a write transaction makes fresh (`make_unsummed_page`):
// blocks of 8 KiB carved from 2 MiB chunks held in large pages and faulted in
// whole when taken, a block given back reused before a new one is carved.
// A fill into an empty table makes a fresh leaf every few hundred rows; each
// from the heap faulted in two new small pages at a few microseconds apiece,
// most of a replication's apply to an empty peer, where a chunk faults in
// once for 256 pages.
//
// Blocks go back to this process-wide pool; a chunk none of whose blocks
// is taken goes back to the system, but for one kept for the next pages.
#pragma once

#include <cstddef>

namespace dz::storage {

inline constexpr size_t kPageBlockSize = 8192;

// An uninitialised block of kPageBlockSize bytes, aligned to them.
void* take_page_block();
void give_back_page_block(void* block);
// Chunks the pool holds now (tests bound what it keeps with it).
size_t page_block_chunks_held();

}  // namespace dz::storage
