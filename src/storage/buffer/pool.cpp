#include "storage/buffer/pool.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "storage/crypto/page_cipher.hpp"
#include "storage/io/frames_in_place.hpp"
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
std::atomic<uint64_t> g_read_tags{0};
std::atomic<uint64_t> g_layouts{0};
std::atomic<uint64_t> g_in_place{0};
}  // namespace

uint64_t frames_read() { return g_frames_read.load(std::memory_order_relaxed); }
uint64_t read_tags_computed() { return g_read_tags.load(std::memory_order_relaxed); }
uint64_t layouts_checked() { return g_layouts.load(std::memory_order_relaxed); }
uint64_t frames_opened_in_place() { return g_in_place.load(std::memory_order_relaxed); }

namespace {

// What a decrypted page must pass before anyone reads it: its checksum, then,
// where asked, its layout.
Result<void, StorageError> check_decrypted(const Page& page, PageId id, bool check_layout) {
  if (!page::checksum_ok(page.bytes())) return fail(StorageError::checksum_mismatch(id));
  if (check_layout) {
    g_layouts.fetch_add(1, std::memory_order_relaxed);
    DZ_CHECK(page_checked_decode(page.bytes(), id));
  }
  return {};
}

// How far the memo of verified frames vouched for a frame read, and the
// frame's fingerprint, to record a layout found good.
struct Vouched {
  VerifiedFrames::Vouch vouch = VerifiedFrames::Vouch::None;
  FrameFingerprint fp{};
};

// The frame fingerprinted and decrypted in one pass where it lies.
class InPlaceOpen final : public MappedFrameReader {
 public:
  InPlaceOpen(const Key32& data_key, const VerifiedFrames& verified, BodyMut body)
      : data_key_(data_key), verified_(verified), body_(body) {}
  void read(const uint8_t* frame) override { opened = verified_.fingerprint_and_decrypt(data_key_, frame, body_); }
  std::optional<FingerprintedBody> opened;

 private:
  const Key32& data_key_;
  const VerifiedFrames& verified_;
  BodyMut body_;
};

// Whether the frame of page `id` at `offset`, read where it lies in the
// back end's memory, is one `verified` vouches for (a page it knows nothing
// of is not tried): then `body` holds its
// decryption, from the bytes fingerprinted. Its IV passed the counter check
// the vouched decryption makes (the one pass takes no IV whose low half
// would carry, and such an IV never wraps the whole counter). One lookup
// of `verified`, before the read, answers both whether to try and whether
// the bytes read are vouched for. `in_place` is the back end's
// `FramesInPlace` side, null where it has none.
Result<bool, StorageError> open_mapped(FramesInPlace* in_place, uint64_t offset, const Key32& data_key,
                                       const VerifiedFrames& verified, PageId id, BodyMut body, Vouched& vouched) {
  if (in_place == nullptr) return false;
  const VerifiedFrames::Known known = verified.known(id);
  if (known.how == VerifiedFrames::Vouch::None) return false;
  InPlaceOpen reader(data_key, verified, body);
  DZ_CHECK(in_place->read_frame_in_place(offset, reader));
  if (!reader.opened) return false;
  const VerifiedFrames::Vouch vouch = VerifiedFrames::vouch_by(known, reader.opened->fp);
  if (vouch == VerifiedFrames::Vouch::None) return false;
  vouched.fp = reader.opened->fp;
  vouched.vouch = vouch;
  g_in_place.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The frame of page `id` read at `offset`, authenticated and decrypted into
// `body`. The tag is computed over the copy, so what it vouches for is what
// is decrypted; the fingerprint is taken of that same copy.
Result<void, StorageError> read_and_open(PageIo& io, PageId id, uint64_t offset, const Key32& data_key,
                                         const PageMacState& mac_state, VerifiedFrames* verified,
                                         FrameMut frame, BodyMut body, Vouched& vouched) {
  if (verified == nullptr) {
    TagPieces tag(mac_state, id);
    DZ_CHECK(io.read_page_in_pieces(offset, frame, tag));
    g_read_tags.fetch_add(1, std::memory_order_relaxed);
    return PageCipher::decrypt_tagged_page(data_key, id, frame, tag.tag(), body);
  }
  // Opened where it lies first: a frame vouched for needs no copy. Any other
  // is read again into `frame`, checked and decrypted as if this never ran.
  if (DZ_TRY(open_mapped(dynamic_cast<FramesInPlace*>(&io), offset, data_key, *verified, id, body, vouched)))
    return {};
  DZ_CHECK(io.read_page(offset, frame));
  vouched.fp = verified->fingerprint(frame);
  vouched.vouch = verified->vouch(id, vouched.fp);
  if (vouched.vouch != VerifiedFrames::Vouch::None) return PageCipher::decrypt_vouched_page(data_key, id, frame, body);
  g_read_tags.fetch_add(1, std::memory_order_relaxed);
  DZ_CHECK(PageCipher::decrypt_page(data_key, mac_state, id, frame, body));
  verified->record(id, vouched.fp);
  return {};
}

// `check_decrypted`, passed over for a frame whose body passed it before
// (the same bytes decrypt to the same body); a layout found good is
// recorded.
Result<void, StorageError> check_vouched(const Page& page, PageId id, bool check_layout, VerifiedFrames* verified,
                                         const Vouched& vouched) {
  if (vouched.vouch == VerifiedFrames::Vouch::Layout) return {};
  DZ_CHECK(check_decrypted(page, id, check_layout));
  if (check_layout && verified != nullptr) verified->record_layout(id, vouched.fp);
  return {};
}

Result<std::shared_ptr<Page>, StorageError> read_one(PageIo& io, PageId id, uint64_t offset, const Key32& data_key,
                                                     const PageMacState& mac_state, VerifiedFrames* verified,
                                                     bool check_layout) {
  g_frames_read.fetch_add(1, std::memory_order_relaxed);
  // Neither buffer is zeroed first: the read fills the frame and the
  // decryption the whole body, and a failure discards both.
  std::array<uint8_t, kFrameSize> frame;
  auto page = std::make_shared_for_overwrite<Page>();
  Vouched vouched;
  DZ_CHECK(read_and_open(io, id, offset, data_key, mac_state, verified, frame, page->bytes(), vouched));
  DZ_CHECK(check_vouched(*page, id, check_layout, verified, vouched));
  return page;
}

}  // namespace

Result<std::shared_ptr<Page>, StorageError> read_verified(PageIo& io, PageId id, uint64_t offset,
                                                          const Key32& data_key,
                                                          const PageMacState& mac_state,
                                                          VerifiedFrames* verified) {
  return read_one(io, id, offset, data_key, mac_state, verified, false);
}

Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state,
                                                      VerifiedFrames* verified) {
  return read_one(io, id, offset, data_key, mac_state, verified, true);
}

void read_verified_many(PageIo& io, std::span<const PageId> ids, bool check_layout, const Key32& data_key,
                        const HmacLanes& mac_lanes,
                        std::span<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out,
                        VerifiedFrames* verified) {
  // Kept per thread: a fresh 128 KiB would be mapped and faulted in anew
  // for every batch.
  static thread_local std::vector<std::array<uint8_t, kFrameSize>> frames;
  if (frames.size() < ids.size()) frames.resize(ids.size());
  std::vector<size_t> at;  // the ids read, by position in `ids`
  std::vector<std::shared_ptr<Page>> pages;
  std::vector<Result<void, StorageError>> opened;
  std::vector<Vouched> vouched;  // by position in `at`
  // The frames no fingerprint vouches for, tagged side by side below.
  std::vector<size_t> tag_at;  // by position in `at`
  std::vector<PageId> tag_ids;
  std::vector<const uint8_t*> tag_frames;
  std::vector<uint8_t*> tag_bodies;
  std::vector<FrameFingerprint> tag_prints;
  // Cast once for the batch: a cast per frame cost as much as the lookup
  // of its fingerprint.
  FramesInPlace* const in_place = dynamic_cast<FramesInPlace*>(&io);
  for (size_t i = 0; i < ids.size(); ++i) {
    g_frames_read.fetch_add(1, std::memory_order_relaxed);
    auto page = std::make_shared_for_overwrite<Page>();
    if (verified != nullptr) {
      // As `read_and_open`: a frame vouched for is opened where it lies.
      Vouched opened_here;
      auto done = open_mapped(in_place, frame_offset(ids[i]), data_key, *verified, ids[i], page->bytes(), opened_here);
      if (!done) {
        out[i].emplace(fail(std::move(done).error()));
        continue;
      }
      if (*done) {
        at.push_back(i);
        pages.push_back(std::move(page));
        opened.emplace_back();
        vouched.push_back(opened_here);
        continue;
      }
    }
    auto r = io.read_page(frame_offset(ids[i]), frames[i]);
    if (!r) {
      out[i].emplace(fail(std::move(r).error()));
      continue;
    }
    const size_t k = at.size();
    at.push_back(i);
    pages.push_back(std::move(page));
    opened.emplace_back();
    vouched.emplace_back();
    if (verified != nullptr) {
      const FrameFingerprint fp = verified->fingerprint(frames[i]);
      vouched[k] = Vouched{verified->vouch(ids[i], fp), fp};
      if (vouched[k].vouch != VerifiedFrames::Vouch::None) {
        opened[k] = PageCipher::decrypt_vouched_page(data_key, ids[i], frames[i], pages[k]->bytes());
        continue;
      }
      tag_prints.push_back(fp);
    }
    tag_at.push_back(k);
    tag_ids.push_back(ids[i]);
    tag_frames.push_back(frames[i].data());
    tag_bodies.push_back(pages[k]->bytes().data());
  }
  std::vector<Result<void, StorageError>> tagged(tag_at.size());
  if (!tag_at.empty()) {
    g_read_tags.fetch_add(tag_at.size(), std::memory_order_relaxed);
    PageCipher::decrypt_pages(data_key, mac_lanes, tag_ids, tag_frames, tag_bodies, tagged);
  }
  for (size_t j = 0; j < tag_at.size(); ++j) {
    if (verified != nullptr && tagged[j]) verified->record(tag_ids[j], tag_prints[j]);
    opened[tag_at[j]] = std::move(tagged[j]);
  }
  for (size_t k = 0; k < at.size(); ++k) {
    const PageId id = ids[at[k]];
    auto& slot = out[at[k]];
    if (!opened[k]) {
      slot.emplace(fail(std::move(opened[k]).error()));
    } else if (auto checked = check_vouched(*pages[k], id, check_layout, verified, vouched[k]); !checked) {
      slot.emplace(fail(std::move(checked).error()));
    } else {
      slot.emplace(std::move(pages[k]));
    }
  }
}

}  // namespace dz::storage::BufferPool
