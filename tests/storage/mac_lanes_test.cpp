// Tags computed side by side must be the tags computed one by one: checked
// against OpenSSL's one-shot HMAC for batch sizes around the lane counts
// (a batch of a few runs in narrower registers than a full one), states
// with and without buffered bytes, and whole page frames.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/hmac_oracle.hpp"

namespace dz::storage {
namespace {

using test_hmac::oracle;
using test_hmac::random_bytes_of;

TEST(MacLanesTest, ManyTagsEqualOneShotHmac) {
  std::mt19937_64 rng(58);
  // (prefix absorbed into the state, head, body): prefixes that leave the
  // state mid-block or on a block edge; bodies whose padding spills into
  // one more block or not.
  const struct { size_t prefix, head, body; } shapes[] = {
      {4, 4, 16 + kPageBodySize}, {0, 0, 55}, {0, 0, 56}, {64, 3, 0}, {63, 1, 120}, {7, 0, 1000}, {130, 2, 64},
  };
  for (const auto& shape : shapes) {
    for (size_t n : {1, 2, 15, 16, 17, 33, 40}) {
      SCOPED_TRACE("prefix " + std::to_string(shape.prefix) + " body " + std::to_string(shape.body) + " n " +
                   std::to_string(n));
      const std::vector<uint8_t> key = random_bytes_of(rng, 32);
      const std::vector<uint8_t> prefix = random_bytes_of(rng, shape.prefix);
      const HmacLanes state(key, prefix);
      std::vector<std::vector<uint8_t>> heads, bodies;
      std::vector<HmacLanes::Parts> messages;
      for (size_t i = 0; i < n; ++i) {
        heads.push_back(random_bytes_of(rng, shape.head));
        bodies.push_back(random_bytes_of(rng, shape.body));
      }
      for (size_t i = 0; i < n; ++i) messages.push_back({heads[i], bodies[i]});
      std::vector<Tag32> tags(n);
      state.tag_many(messages, tags);
      for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> whole = prefix;
        whole.insert(whole.end(), heads[i].begin(), heads[i].end());
        whole.insert(whole.end(), bodies[i].begin(), bodies[i].end());
        ASSERT_EQ(tags[i], oracle(key, whole)) << "message " << i;
      }
    }
  }
}

TEST(MacLanesTest, PageFrameTagsEqualOneShotHmacForEveryBatchSize) {
  // Every size from one frame to past two full batches: the last group of
  // a batch runs alone, narrow or wide by its own size (alone where SHA
  // instructions make that sooner), so each split is pinned.
  std::mt19937_64 rng(23);
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE("n " + std::to_string(n));
    const std::vector<uint8_t> key = random_bytes_of(rng, 32);
    const std::vector<uint8_t> domain = random_bytes_of(rng, 4);
    const HmacLanes state(key, domain);
    std::vector<std::vector<uint8_t>> ids, frames;
    std::vector<HmacLanes::Parts> messages;
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(random_bytes_of(rng, 4));
      frames.push_back(random_bytes_of(rng, kFrameTagOffset));
    }
    for (size_t i = 0; i < n; ++i) messages.push_back({ids[i], frames[i]});
    std::vector<Tag32> tags(n);
    state.tag_many(messages, tags);
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> whole = domain;
      whole.insert(whole.end(), ids[i].begin(), ids[i].end());
      whole.insert(whole.end(), frames[i].begin(), frames[i].end());
      ASSERT_EQ(tags[i], oracle(key, whole)) << "frame " << i;
    }
  }
}

TEST(MacLanesTest, EveryBatchSizeLengthAndSplitEqualsOneShotHmac) {
  // Each batch is cut into groups by its own size (wide or narrow lanes,
  // interleaved pairs, a last message alone): every batch size up to past
  // a full run, at lengths on either side of each padding edge and up to a
  // few pages, after prefixes that leave the state mid-block or on a block
  // edge. The split between head and body moves from message to message,
  // so that over a length's batches every split of a short message and
  // splits near both ends of a long one are hashed.
  std::mt19937_64 rng(20);
  constexpr size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1264, 4 + 16 + kPageBodySize,
                                 3 * 8192 + 5};
  for (size_t prefix_length : {0, 4, 63, 64, 65}) {
    for (size_t length : kLengths) {
      const std::vector<uint8_t> key = random_bytes_of(rng, 32);
      const std::vector<uint8_t> prefix = random_bytes_of(rng, prefix_length);
      const HmacLanes state(key, prefix);
      const size_t splits = std::min<size_t>(length, 129) + 1;
      size_t k = 0;
      for (size_t n = 1; n <= 21; ++n) {
        SCOPED_TRACE("prefix " + std::to_string(prefix_length) + " length " + std::to_string(length) + " n " +
                     std::to_string(n));
        std::vector<std::vector<uint8_t>> wholes;
        std::vector<HmacLanes::Parts> messages;
        for (size_t i = 0; i < n; ++i, ++k) wholes.push_back(random_bytes_of(rng, length));
        for (size_t i = 0; i < n; ++i) {
          const size_t at = k - n + i;
          const size_t head = at % 2 == 0 ? at / 2 % splits : length - at / 2 % splits;
          messages.push_back({std::span<const uint8_t>(wholes[i]).first(head),
                              std::span<const uint8_t>(wholes[i]).subspan(head)});
        }
        std::vector<Tag32> tags(n);
        state.tag_many(messages, tags);
        for (size_t i = 0; i < n; ++i) {
          std::vector<uint8_t> whole = prefix;
          whole.insert(whole.end(), wholes[i].begin(), wholes[i].end());
          ASSERT_EQ(tags[i], oracle(key, whole)) << "message " << i;
        }
      }
    }
  }
}

TEST(MacLanesTest, MessagesOfMixedLengthsAreTaggedOneByOne) {
  std::mt19937_64 rng(7);
  const std::vector<uint8_t> key = random_bytes_of(rng, 32);
  std::vector<std::vector<uint8_t>> bodies;
  for (size_t i = 0; i < 20; ++i) bodies.push_back(random_bytes_of(rng, 100 + i % 3));
  std::vector<HmacLanes::Parts> messages;
  for (const auto& b : bodies) messages.push_back({{}, b});
  std::vector<Tag32> tags(bodies.size());
  HmacLanes(key, {}).tag_many(messages, tags);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(tags[i], oracle(key, bodies[i])) << i;
}

TEST(MacLanesTest, PagesSealedTogetherEqualPagesSealedAlone) {
  std::mt19937_64 rng(11);
  Key32 data_key, mac_key;
  for (size_t i = 0; i < 32; ++i) {
    data_key.data()[i] = static_cast<uint8_t>(rng());
    mac_key.data()[i] = static_cast<uint8_t>(rng());
  }
  const PageMacState state = hmac_sha256_begin_with_u32(mac_key, 9);
  const HmacLanes lanes = PageCipher::page_mac_lanes(mac_key, 9);
  const size_t n = 21;
  std::vector<PageId> ids;
  std::vector<Iv16> ivs(n);
  PageCipher::draw_frame_ivs(ivs);
  std::vector<std::vector<uint8_t>> bodies, together(n, std::vector<uint8_t>(kFrameSize));
  std::vector<const uint8_t*> body_ptrs;
  std::vector<uint8_t*> frame_ptrs;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(static_cast<PageId>(rng() % 100000));
    bodies.push_back(random_bytes_of(rng, kPageBodySize));
    body_ptrs.push_back(bodies[i].data());
    frame_ptrs.push_back(together[i].data());
  }
  PageCipher::encrypt_pages_with_ivs(data_key, lanes, ids, ivs, body_ptrs, frame_ptrs);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> alone(kFrameSize);
    PageCipher::encrypt_page_with_iv(data_key, state, ids[i], ivs[i], BodyView(bodies[i].data(), kPageBodySize),
                                     FrameMut(alone.data(), kFrameSize));
    ASSERT_EQ(together[i], alone) << "page " << i;
    std::vector<uint8_t> back(kPageBodySize);
    ASSERT_TRUE(PageCipher::decrypt_page(data_key, state, ids[i], FrameView(together[i].data(), kFrameSize),
                                         BodyMut(back.data(), kPageBodySize))
                    .has_value());
    EXPECT_EQ(back, bodies[i]);
  }
}

}  // namespace
}  // namespace dz::storage
