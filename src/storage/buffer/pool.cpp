#include "storage/buffer/pool.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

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

namespace {

// What a decrypted page must pass before anyone reads it: its checksum, then,
// where asked, its layout.
Result<void, StorageError> check_decrypted(const Page& page, PageId id, bool check_layout) {
  if (!page::checksum_ok(page.bytes())) return fail(StorageError::checksum_mismatch(id));
  if (check_layout) DZ_CHECK(page_checked_decode(page.bytes(), id));
  return {};
}

}  // namespace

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
  DZ_CHECK(check_decrypted(*page, id, false));
  return page;
}

Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state) {
  auto page = DZ_TRY(read_verified(io, id, offset, data_key, mac_state));
  DZ_CHECK(page_checked_decode(page->bytes(), id));
  return page;
}

void read_verified_many(PageIo& io, std::span<const PageId> ids, bool check_layout, const Key32& data_key,
                        const HmacLanes& mac_lanes,
                        std::span<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out) {
  // Kept per thread: a fresh 128 KiB would be mapped and faulted in anew
  // for every batch.
  static thread_local std::vector<std::array<uint8_t, kFrameSize>> frames;
  if (frames.size() < ids.size()) frames.resize(ids.size());
  std::vector<PageId> read_ids;
  std::vector<size_t> at;
  std::vector<const uint8_t*> read_frames;
  std::vector<uint8_t*> bodies;
  std::vector<std::shared_ptr<Page>> pages;
  for (size_t i = 0; i < ids.size(); ++i) {
    g_frames_read.fetch_add(1, std::memory_order_relaxed);
    auto r = io.read_page(frame_offset(ids[i]), frames[i]);
    if (!r) {
      out[i].emplace(fail(std::move(r).error()));
      continue;
    }
    at.push_back(i);
    read_ids.push_back(ids[i]);
    read_frames.push_back(frames[i].data());
    pages.push_back(std::make_shared_for_overwrite<Page>());
    bodies.push_back(pages.back()->bytes().data());
  }
  std::vector<Result<void, StorageError>> opened(at.size());
  PageCipher::decrypt_pages(data_key, mac_lanes, read_ids, read_frames, bodies, opened);
  for (size_t k = 0; k < at.size(); ++k) {
    const PageId id = read_ids[k];
    auto& slot = out[at[k]];
    if (!opened[k]) {
      slot.emplace(fail(std::move(opened[k]).error()));
    } else if (auto checked = check_decrypted(*pages[k], id, check_layout); !checked) {
      slot.emplace(fail(std::move(checked).error()));
    } else {
      slot.emplace(std::move(pages[k]));
    }
  }
}

}  // namespace dz::storage::BufferPool
