#include "txn/leaf_sealer.hpp"

#include <algorithm>
#include <array>

#include "storage/crypto/page_cipher.hpp"
#include "storage/page/page.hpp"

namespace dz::txn {

namespace page = storage::page;

LeafSealer::LeafSealer(const storage::Key32& data_key, const storage::Key32& mac_key, uint32_t page_mac_domain)
    : data_key_(data_key), mac_lanes_(storage::PageCipher::page_mac_lanes(mac_key, page_mac_domain)) {
  for (std::thread& t : threads_) t = std::thread([this] { run(); });
}

LeafSealer::~LeafSealer() { finish(); }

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
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  return sealed_;
}

size_t LeafSealer::sealed_count() {
  std::lock_guard lock(mu_);
  return sealed_.size();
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
    // Left unset: each frame taken is sealed into whole.
    auto frames = std::make_unique_for_overwrite<std::array<std::array<uint8_t, storage::kFrameSize>, kGroup>>();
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
    if (n == 0) continue;
    storage::PageCipher::draw_frame_ivs(std::span(ivs.data(), n));
    storage::PageCipher::encrypt_pages_with_ivs(data_key_, mac_lanes_, std::span(ids.data(), n),
                                                std::span(ivs.data(), n), std::span(bodies.data(), n),
                                                std::span(outs.data(), n));
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(frames));
    for (Sealed& s : done) sealed_.push_back(std::move(s));
    done.clear();
  }
}

}  // namespace dz::txn
