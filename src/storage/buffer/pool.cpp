#include "storage/buffer/pool.hpp"

#include <algorithm>
#include <atomic>

#include "storage/crypto/page_cipher.hpp"
#include "storage/page/checked_decode.hpp"

namespace dz::storage::BufferPool {

namespace {

// Feeds the frame's IV and ciphertext to the page's tag as they are read;
// the stored tag after them is not part of what it covers.
class TagPieces final : public FramePieces {
 public:
  TagPieces(const PageMacState& mac_state, PageId id)
      : state_(PageCipher::page_mac_start(mac_state, id)) {}

  void take(std::span<const uint8_t> piece) override {
    const size_t covered = kFrameTagOffset - std::min(seen_, kFrameTagOffset);
    state_.update(piece.first(std::min(piece.size(), covered)));
    seen_ += piece.size();
  }
  Tag32 tag() const { return state_.finalize(); }

 private:
  PageMacState state_;
  size_t seen_ = 0;
};

}  // namespace

namespace {
std::atomic<uint64_t> g_frames_read{0};
}  // namespace

uint64_t frames_read() { return g_frames_read.load(std::memory_order_relaxed); }

Result<std::shared_ptr<Page>, StorageError> read_verified(PageIo& io, PageId id, uint64_t offset,
                                                          const Key32& data_key,
                                                          const PageMacState& mac_state) {
  g_frames_read.fetch_add(1, std::memory_order_relaxed);
  // Neither buffer is zeroed first: the read fills the frame and the
  // decryption the whole body, and a failure discards both. The tag is
  // computed over the copy, so what it vouches for is what is decrypted.
  std::array<uint8_t, kFrameSize> frame;
  TagPieces tag(mac_state, id);
  DZ_CHECK(io.read_page_in_pieces(offset, frame, tag));
  auto page = std::make_shared_for_overwrite<Page>();
  DZ_CHECK(PageCipher::decrypt_tagged_page(data_key, id, frame, tag.tag(), page->bytes()));
  if (!page::checksum_ok(page->bytes())) return fail(StorageError::checksum_mismatch(id));
  return page;
}

Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state) {
  auto page = DZ_TRY(read_verified(io, id, offset, data_key, mac_state));
  DZ_CHECK(page_checked_decode(page->bytes(), id));
  return page;
}

}  // namespace dz::storage::BufferPool
