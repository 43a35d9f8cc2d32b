// The generators and frozen constants that decide every stored segment: the
// ChaCha core, the seed-key expansion, the draws of the local graphs, the
// binary-code signs and the configuration hash. Changing any of these values
// changes built indexes and refuses stored segments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/chacha.hpp"
#include "base/hash.hpp"
#include "vector/orvex/binary.hpp"
#include "vector/orvex/params.hpp"
#include "vector/segment.hpp"

namespace dz::vector {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// RFC 8439 section 2.3.2: the block function at 20 rounds. The state words
// map onto the original layout (counter word 12, stream words 13 to 15).
TEST(Generators, ChachaCoreMatchesPublishedVectorAt20Rounds) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                     0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  uint32_t out[16];
  chacha_block(in, out, 20);
  const uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(Generators, SeedKeyExpansionAndDrawsArePinned) {
  auto key = expand_seed_key(0x0123456789ABCDEFull);
  EXPECT_EQ(hex(key.data(), key.size()), "956a070a9705bb50a8fdc363b820c33ec808750a5565885fb445e4470f5ce2ec");
  auto rng = ChaCha12Rng::from_u64(orvex::kDefaultSeed);
  std::string draws;
  for (int i = 0; i < 4; ++i) draws += std::to_string(rng.next_u64()) + " ";
  EXPECT_EQ(draws, "14308746565162443188 5527719368514959483 4761447499139961595 8374105230844256362 ");
  // The first word is the low half of a 64-bit draw.
  auto a = ChaCha12Rng::from_u64(5), b = ChaCha12Rng::from_u64(5);
  uint64_t lo = a.next_u32(), hi = a.next_u32();
  EXPECT_EQ(b.next_u64(), lo | (hi << 32));
  // Zone draws of the local-graph generators of cells 0 and 1.
  for (uint64_t cell : {0ull, 1ull}) {
    auto g = ChaCha12Rng::from_u64(splitmix64((cell ^ 0x4C4F43414C000000ull) + orvex::kDefaultSeed));
    std::string zone;
    for (int i = 0; i < 6; ++i) zone += std::to_string(g.next_below(1000)) + " ";
    EXPECT_EQ(zone, cell == 0 ? "972 232 22 773 997 784 " : "995 714 266 520 715 684 ");
  }
}

TEST(Generators, BinarySignsArePinned) {
  for (size_t d : {1, 64, 65, 384}) {
    auto s = orvex::binary_signs(d).value();
    ASSERT_EQ(s.size(), d);
    std::string pattern;
    for (float v : s) {
      ASSERT_TRUE(v == 1.0f || v == -1.0f);
      pattern += v > 0 ? '+' : '-';
    }
    auto h = blake3(pattern.data(), pattern.size());
    EXPECT_EQ(hex(h.data(), 8), d == 1    ? "f633b185e996eb19"
                                : d == 64 ? "75b7ed1ef01b166a"
                                : d == 65 ? "885039d2050364bb"
                                          : "a53b9cfc7a7234d7")
        << pattern.substr(0, 64);
  }
  // Shorter sign lists are prefixes of longer ones.
  auto s65 = orvex::binary_signs(65).value();
  auto s384 = orvex::binary_signs(384).value();
  for (size_t i = 0; i < 65; ++i) EXPECT_EQ(s65[i], s384[i]);
}

TEST(Generators, DefaultConfigurationHashesArePinned) {
  const char* want[3] = {"f7a4d3a85b5352e15ae55f39c989c7acc90a25b68cce362052e197db0423ccc8",
                        "8402819509e741b74bd666a7330e40ee5073f49baabb15769eaeebeca70185ea",
                        "fc2b68d27d28ab07191626b707c8bc1ae28dad907e3c6b12aec0d3ae85b9b18d"};
  for (uint8_t m = 0; m < 3; ++m) {
    auto h = ann_segment_config_hash(orvex::AnnBuildParams::defaults(m));
    EXPECT_EQ(hex(h.data(), h.size()), want[m]);
  }
  // Every field takes part.
  auto base = ann_segment_config_hash(orvex::AnnBuildParams::defaults(0));
  auto p = orvex::AnnBuildParams::defaults(0);
  p.seed += 1;
  EXPECT_NE(ann_segment_config_hash(p), base);
  p = orvex::AnnBuildParams::defaults(0);
  p.epsilon = 0.25f;
  EXPECT_NE(ann_segment_config_hash(p), base);
}

}  // namespace
}  // namespace dz::vector
