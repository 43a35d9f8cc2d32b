#include "txn/leaf_sealer.hpp"

#include <algorithm>
#include <array>

#include "storage/buffer/verified_frames.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/page.hpp"

namespace dz::txn {

namespace page = storage::page;

namespace {

std::atomic<uint64_t> g_frame_chunks_taken{0};

}  // namespace

uint64_t sealer_frame_chunks_taken() { return g_frame_chunks_taken.load(std::memory_order_relaxed); }

LeafSealer::LeafSealer(const storage::Key32& data_key, const storage::Key32& mac_key, uint32_t page_mac_domain,
                       storage::PageIo& io, const storage::VerifiedFrames& verified)
    : data_key_(data_key),
      io_(io),
      verified_(verified),
      mac_lanes_(storage::PageCipher::page_mac_lanes(mac_key, page_mac_domain)) {
  if (auto length = io_.len()) length_before_ = *length;
  for (std::thread& t : threads_) t = std::thread([this] { run(); });
  if (length_before_) flusher_ = std::thread([this] { sync_ahead(); });
}

LeafSealer::~LeafSealer() {
  finish();
  // A transaction dropped (or a commit stopped before its growth): the
  // frames written ahead go with the length they added.
  if (length_before_ && wrote_ahead_.load()) (void)io_.set_len(*length_before_);
}

std::optional<uint64_t> LeafSealer::take_length_before() {
  std::optional<uint64_t> length;
  if (wrote_ahead_.load()) length = length_before_;
  length_before_.reset();
  return length;
}

void LeafSealer::write_ahead(std::span<Sealed> done, const Frames& frames) {
  if (!length_before_) return;
  // Runs of consecutive pages, each in one write: their frames lie side by
  // side in `frames` as in the file.
  for (size_t i = 0; i < done.size();) {
    const uint64_t at = storage::frame_offset(done[i].id);
    size_t n = 1;
    while (i + n < done.size() && done[i + n].id == done[i].id + n) ++n;
    if (at >= *length_before_) {
      // Marked first: a write that fails part way may still have
      // lengthened the file.
      wrote_ahead_.store(true);
      const std::span<const uint8_t> run(frames[i].data(), n * storage::kFrameSize);
      if (io_.write_at(at, run)) {
        io_.start_write_back(at, run.size());
        for (size_t k = i; k < i + n; ++k) done[k].written = true;
        {
          std::lock_guard lock(mu_);
          bytes_written_ahead_ += run.size();
        }
        wake_flusher_.notify_one();
      }
    }
    i += n;
  }
}

void LeafSealer::ChunkFree::operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kLargePage}); }

LeafSealer::Frames* LeafSealer::take_frames() {
  std::lock_guard lock(mu_);
  if (!given_back_.empty()) {
    Frames* frames = given_back_.back();
    given_back_.pop_back();
    return frames;
  }
  if (chunk_groups_taken_ == kGroupsPerChunk) {
    // Left unset: each frame taken is sealed into whole. The first chunk
    // stays in small pages, faulted in only as far as its groups reach: a
    // transaction of a few hundred leaves zeroes no more than it seals.
    chunks_.emplace_back(new (std::align_val_t{kLargePage}) uint8_t[kLargePage]);
    g_frame_chunks_taken.fetch_add(1, std::memory_order_relaxed);
    if (chunks_.size() > 1) advise_large_pages(chunks_.back().get(), kLargePage);
    chunk_groups_taken_ = 0;
  }
  return new (chunks_.back().get() + chunk_groups_taken_++ * sizeof(Frames)) Frames;
}

void LeafSealer::give_back(Frames* frames) {
  std::lock_guard lock(mu_);
  given_back_.push_back(frames);
}

void LeafSealer::add(std::vector<Leaf> group) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || taken_ + group.size() > kMaxLeaves) return;
    taken_ += group.size();
    queue_.push_back(std::move(group));
  }
  wake_.notify_one();
}

std::vector<LeafSealer::Sealed>& LeafSealer::finish() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  wake_flusher_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  if (flusher_.joinable()) flusher_.join();
  return sealed_;
}

size_t LeafSealer::sealed_count() {
  std::lock_guard lock(mu_);
  return sealed_.size();
}

void LeafSealer::sync_ahead() {
  for (;;) {
    uint64_t written = 0;
    {
      std::unique_lock lock(mu_);
      wake_flusher_.wait(lock, [&] { return stopping_ || bytes_written_ahead_ >= bytes_synced_ahead_ + kSyncAheadBytes; });
      if (stopping_) return;
      written = bytes_written_ahead_;
    }
    // A database file's flush holds off no write of the sealer's; another
    // back end's sync stands in.
    auto* file = dynamic_cast<storage::MmapIo*>(&io_);
    auto synced = file != nullptr ? file->sync_ahead() : io_.sync();
    std::lock_guard lock(mu_);
    if (!synced) {
      sync_error_ = std::move(synced).error();
      return;
    }
    bytes_synced_ahead_ = written;
  }
}

void LeafSealer::run() {
  for (;;) {
    std::vector<Leaf> group;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      group = std::move(queue_.front());
      queue_.pop_front();
    }
    seal(group);
  }
}

// The commit's steps for each leaf, on a copy of its body: the digest into
// the body, the checksum over it, then the frame under a fresh IV, sixteen
// frames at a time. A leaf whose digest needs another page (an overflow
// chain's) is left to the commit.
void LeafSealer::seal(const std::vector<Leaf>& group) {
  static const DirtyPageMap kNoPages;
  const DigestLoader outside = [](PageId) -> Result<Digest28, StorageError> {
    return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  };
  std::array<storage::Page, kGroup> copies;
  std::array<PageId, kGroup> ids;
  std::array<const uint8_t*, kGroup> bodies;
  std::array<uint8_t*, kGroup> outs;
  std::array<storage::Iv16, kGroup> ivs;
  std::vector<Sealed> done;
  for (size_t from = 0; from < group.size();) {
    Frames* const frames = take_frames();
    size_t n = 0;
    for (; from < group.size() && n < kGroup; ++from) {
      const Leaf& leaf = group[from];
      auto digest = leaf_digest(leaf.page->bytes(), kNoPages, outside);
      if (!digest) continue;
      copies[n] = *leaf.page;
      std::copy(digest->begin(), digest->end(), copies[n].body.begin() + kDigestOffset);
      page::update_checksum(copies[n].bytes());
      ids[n] = leaf.id;
      bodies[n] = copies[n].body.data();
      outs[n] = (*frames)[n].data();
      done.push_back({leaf.id, leaf.page, *digest, page::checksum(copies[n].bytes()), outs[n]});
      ++n;
    }
    if (n == 0) {
      give_back(frames);
      continue;
    }
    storage::PageCipher::draw_frame_ivs(std::span(ivs.data(), n));
    storage::PageCipher::encrypt_pages_with_ivs(data_key_, mac_lanes_, std::span(ids.data(), n),
                                                std::span(ivs.data(), n), std::span(bodies.data(), n),
                                                std::span(outs.data(), n));
    // Taken now, while the frames are in cache: the commit records them
    // as checked without reading the frames again.
    for (Sealed& s : done) s.fingerprint = verified_.fingerprint(storage::FrameView(s.frame, storage::kFrameSize));
    write_ahead(done, *frames);
    const bool all_written = std::all_of(done.begin(), done.end(), [](const Sealed& s) { return s.written; });
    if (all_written) {
      for (Sealed& s : done) s.frame = nullptr;
      give_back(frames);
    }
    std::lock_guard lock(mu_);
    for (Sealed& s : done) sealed_.push_back(std::move(s));
    done.clear();
  }
}

}  // namespace dz::txn
