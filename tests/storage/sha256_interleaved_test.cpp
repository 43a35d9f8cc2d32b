// Messages hashed in interleaved pairs with the SHA instructions must chain
// as OpenSSL's compression does, and the batches of tags must take that
// road on a processor with SHA instructions but without the wide vector
// lanes (else the tests of the tag batches would check only the one-by-one
// road there).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

#include "storage/crypto/sha256_batch.hpp"
#include "storage/crypto/sha256_interleaved.hpp"
#include "storage/hmac_oracle.hpp"

namespace dz::storage {
namespace {

using sha256_interleaved::kStreams;
using test_hmac::random_bytes_of;

TEST(Sha256InterleavedTest, CompressionEqualsOpenSslBlockByBlock) {
  if (!sha256_interleaved::available()) GTEST_SKIP() << "no SHA instructions";
  std::mt19937_64 rng(21);
  for (size_t blocks : {0, 1, 2, 3, 7, 129}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("blocks " + std::to_string(blocks) + " round " + std::to_string(round));
      // Streams at unaligned offsets, in either order in the buffer, from
      // chaining values of any words.
      const std::vector<uint8_t> data = random_bytes_of(rng, (kStreams + 1) * (blocks * 64 + 16));
      uint32_t offsets[kStreams];
      uint32_t state[8 * kStreams];
      SHA256_CTX expected[kStreams];
      for (size_t j = 0; j < kStreams; ++j) {
        const size_t slot = round % 2 == 0 ? j : kStreams - j;
        offsets[j] = static_cast<uint32_t>(slot * (blocks * 64 + 16) + rng() % 16);
        SHA256_Init(&expected[j]);
        for (size_t w = 0; w < 8; ++w) {
          expected[j].h[w] = static_cast<uint32_t>(rng());
          state[w * kStreams + j] = expected[j].h[w];
        }
        for (size_t b = 0; b < blocks; ++b) SHA256_Transform(&expected[j], data.data() + offsets[j] + b * 64);
      }
      sha256_interleaved::compress(state, data.data(), offsets, blocks);
      for (size_t j = 0; j < kStreams; ++j) {
        for (size_t w = 0; w < 8; ++w) ASSERT_EQ(state[w * kStreams + j], expected[j].h[w]) << j << " " << w;
      }
    }
  }
}

TEST(Sha256InterleavedTest, BatchesTakeTheRoadThisProcessorHas) {
  EXPECT_EQ(sha256_interleaved::available(), __builtin_cpu_supports("sha") != 0);
  EXPECT_EQ(sha256_batch::width_for(1), 0u);
  for (size_t n = 2; n <= 40; ++n) {
    SCOPED_TRACE("n " + std::to_string(n));
    const size_t width = sha256_batch::width_for(n);
    if (sha256_lanes::available()) {
      EXPECT_TRUE(width == sha256_lanes::kLanes || width == sha256_lanes::kNarrowLanes ||
                  (width == kStreams && sha256_interleaved::available()));
    } else if (sha256_interleaved::available()) {
      EXPECT_EQ(width, kStreams);
      EXPECT_EQ(sha256_batch::widest_for(n), kStreams);
    } else {
      EXPECT_EQ(width, 0u);
    }
  }
}

}  // namespace
}  // namespace dz::storage
