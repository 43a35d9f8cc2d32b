// Turns a frame read from storage into a verified page: tag, decryption,
// checksum and checked decode. Loading never caches; the caller inserts.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "storage/buffer/verified_frames.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/io/page_io.hpp"
#include "storage/page/page.hpp"

namespace dz::storage::BufferPool {

// The frame at `offset` read, authenticated as page `id`'s, decrypted and its
// checksum checked; the body is not decoded. With `verified`, a frame whose
// exact bytes it vouches for as page `id`'s skips the tag computation, one
// whose body passed the checks of `load_page` before skips the checksum
// too, and a frame whose tag matches is recorded there.
Result<std::shared_ptr<Page>, StorageError> read_verified(PageIo& io, PageId id, uint64_t offset,
                                                          const Key32& data_key,
                                                          const PageMacState& mac_state,
                                                          VerifiedFrames* verified = nullptr);

// Frames read and verified by this process so far: tests bound the pages an
// operation reads by the difference.
uint64_t frames_read();
// Page tags computed by this process's reads so far (frames that
// `verified` vouched for compute none).
uint64_t read_tags_computed();
// Page layouts (with their checksums) checked by this process's reads so
// far: a frame `verified` vouches for up to its layout is checked again by
// none.
uint64_t layouts_checked();
// Frames fingerprinted and decrypted where they lie, in one pass with no
// copy, and found vouched for by this process's reads so far.
uint64_t frames_opened_in_place();

// `read_verified`, then the body's layout checked; with `verified`, a frame
// whose body passed these checks before (the same bytes as the same page)
// is not checked again, and one that passes them is recorded.
Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state,
                                                      VerifiedFrames* verified = nullptr);

// `read_verified` of each frame in `ids` (or `load_page` when
// `check_layout`), their tags computed side by side: `out[i]` receives
// exactly what the one-by-one call gives for `ids[i]`. `mac_lanes` is
// `PageCipher::page_mac_lanes` of the database's keys. Only the frames
// `verified` does not vouch for have their tags computed.
void read_verified_many(PageIo& io, std::span<const PageId> ids, bool check_layout, const Key32& data_key,
                        const HmacLanes& mac_lanes,
                        std::span<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out,
                        VerifiedFrames* verified = nullptr);

}  // namespace dz::storage::BufferPool
