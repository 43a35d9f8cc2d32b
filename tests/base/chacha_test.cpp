#include <gtest/gtest.h>

#include "base/chacha.hpp"

namespace dz {
namespace {

// RFC 8439 section 2.3.2: the block function at 20 rounds.
TEST(ChaCha, Rfc8439BlockVector) {
  const uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                           0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                           0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  uint32_t out[16];
  chacha_block(in, out, 20);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(SplitMix64, KnownOutputs) {
  // The first outputs of the SplitMix64 sequence seeded with 0 (states are
  // successive multiples of the golden-ratio increment).
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(splitmix64(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
}

TEST(ChaCha12Rng, SeededSequenceIsPinned) {
  // Pinned so that a change to seeding, layout or word order cannot drift
  // silently: graph construction and binary codes depend on this stream.
  auto rng = ChaCha12Rng::from_u64(42);
  std::vector<uint32_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(rng.next_u32());
  // Crossing a 64-word refill keeps the order (words 63 and 64 join one u64).
  for (int i = 6; i < 63; ++i) rng.next_u32();
  uint64_t across = rng.next_u64();
  EXPECT_EQ(got, (std::vector<uint32_t>{0x222724A2u, 0x86CC7763u, 0x3FAD517Du, 0x8AF00A13u, 0xDE5134D1u,
                                         0xA2EF6071u}));
  EXPECT_EQ(across, 0xEE66B7A9E373BD00ull);
}

TEST(ChaCha12Rng, KeyExpansionAndStreams) {
  auto key = expand_seed_key(0);
  auto a = ChaCha12Rng(std::span<const uint8_t, 32>(key));
  auto b = ChaCha12Rng::from_u64(0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
  auto c = ChaCha12Rng(std::span<const uint8_t, 32>(key), 1);
  auto d = ChaCha12Rng::from_u64(0);
  EXPECT_NE(c.next_u64(), d.next_u64());
}

TEST(ChaCha12Rng, NextBelowStaysInRangeAndCoversIt) {
  auto rng = ChaCha12Rng::from_u64(7);
  for (uint32_t range : {1u, 2u, 3u, 10u, 1000u, 0x80000001u}) {
    std::vector<int> hits(std::min<uint32_t>(range, 10), 0);
    for (int i = 0; i < 2000; ++i) {
      uint32_t v = rng.next_below(range);
      ASSERT_LT(v, range);
      if (v < hits.size()) ++hits[v];
    }
    if (range <= 10) {
      for (int h : hits) EXPECT_GT(h, 0) << range;
    }
  }
}

}  // namespace
}  // namespace dz
