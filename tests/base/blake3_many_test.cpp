#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "base/blake3_chunk_lanes.hpp"
#include "base/blake3_many.hpp"
#include "base/hash.hpp"

namespace dz {
namespace {

// The library's incremental hasher, one input at a time.
Blake3Digest incremental(std::span<const uint8_t> data) { return Blake3().update(data).finalize(); }

// Batches of inputs of lengths around block and chunk edges and at random,
// in random orders and batch sizes (one input to more than two groups of
// lanes), each checked against the incremental hasher.
TEST(Blake3Many, EachDigestIsTheOneInputDigest) {
  const size_t edges[] = {0,    1,    31,   63,   64,   65,   127,  128,  960,  1023,  1024,  1025,
                          1087, 2047, 2048, 2049, 3000, 4096, 7000, 8128, 8191, 8192, 12345, 16384, 16385, 70000};
  std::mt19937_64 rng(2626);
  std::vector<uint8_t> bytes(70000 * 2);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 20;
    std::vector<std::span<const uint8_t>> inputs;
    for (size_t i = 0; i < n; ++i) {
      const size_t len = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng() % 17000;
      inputs.emplace_back(bytes.data() + rng() % (bytes.size() - len + 1), len);
    }
    std::vector<Blake3Digest> out(n);
    blake3_many(inputs, out);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], incremental(inputs[i])) << "round " << round << " input " << i << " of " << inputs[i].size();
    }
  }
}

// Root chunks of different lengths side by side in a lane group: each
// lane's value is its chunk's digest as an input of its own (the counters
// of later chunks are the first test's).
TEST(Blake3Many, LanesKeepEachChunksOwnLengthAndFlags) {
  if (!blake3_lanes::available()) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 rng(60);
  std::vector<uint8_t> bytes(1024 * 8);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 200; ++round) {
    const size_t n = 1 + rng() % blake3_lanes::kLanes;
    blake3_lanes::Chunk chunks[blake3_lanes::kLanes];
    for (size_t l = 0; l < n; ++l) {
      const uint32_t len = static_cast<uint32_t>(rng() % 4 == 0 ? 1024 : rng() % 1025);
      chunks[l] = {bytes.data() + 1024 * l, len, 8, 0};
    }
    uint8_t values[32 * blake3_lanes::kLanes];
    blake3_lanes::chunk_values(chunks, n, values);
    for (size_t l = 0; l < n; ++l) {
      const Blake3Digest want = incremental({chunks[l].data, chunks[l].len});
      ASSERT_EQ(0, std::memcmp(values + 32 * l, want.data(), 32)) << "round " << round << " lane " << l;
    }
  }
}

}  // namespace
}  // namespace dz
