// Turns a frame read from storage into a verified page: tag, decryption,
// checksum and checked decode. Loading never caches; the caller inserts.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/io/page_io.hpp"
#include "storage/page/page.hpp"

namespace dz::storage::BufferPool {

// The frame at `offset` read, authenticated as page `id`'s, decrypted and its
// checksum checked; the body is not decoded.
Result<std::shared_ptr<Page>, StorageError> read_verified(PageIo& io, PageId id, uint64_t offset,
                                                          const Key32& data_key,
                                                          const PageMacState& mac_state);

// Frames read and verified by this process so far: tests bound the pages an
// operation reads by the difference.
uint64_t frames_read();

Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state);

}  // namespace dz::storage::BufferPool
