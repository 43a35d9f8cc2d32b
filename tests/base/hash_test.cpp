#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/blake3_on_pool.hpp"
#include "base/hash.hpp"

namespace dz {
namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Runs Debian's b3sum on `data` with extra arguments; returns its hex digest.
std::string b3sum(const std::vector<uint8_t>& data, const std::string& args) {
  char path[] = "/tmp/dz_b3_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  std::string cmd = "b3sum --no-names " + args + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : "";
  pclose(p);
  std::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

TEST(Blake3, EmptyInputKnownAnswer) {
  auto d = blake3(nullptr, 0);
  EXPECT_EQ(hex(d.data(), 32), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, ModesAgreeWithB3sumAcrossSimdLengths) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  std::array<uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  char key_path[] = "/tmp/dz_b3key_XXXXXX";
  int kfd = mkstemp(key_path);
  ASSERT_EQ(write(kfd, key.data(), 32), 32);
  close(kfd);
  const std::string context = "dadidazod test context v1";
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 4096, 65535, 65536, 65537, 300001}) {
    SCOPED_TRACE(n);
    auto data = pattern(n);
    auto plain = blake3(data);
    EXPECT_EQ(hex(plain.data(), 32), b3sum(data, ""));
    auto keyed = blake3_keyed(std::span<const uint8_t, 32>(key), data);
    EXPECT_EQ(hex(keyed.data(), 32), b3sum(data, std::string("--keyed < ") + key_path));
    auto derived = blake3_derive_key(context, data);
    EXPECT_EQ(hex(derived.data(), 32), b3sum(data, "--derive-key '" + context + "'"));
  }
  std::remove(key_path);
}

TEST(Blake3, IncrementalEqualsOneShotAndCopiesAreIndependent) {
  auto data = pattern(100000);
  Blake3 h;
  h.update(data.data(), 777);
  Blake3 copy = h;
  h.update(data.data() + 777, data.size() - 777);
  EXPECT_EQ(h.finalize(), blake3(data));
  copy.update(data.data() + 777, 1);
  EXPECT_NE(copy.finalize(), h.finalize());
}

// The one-shot digest of an input held whole takes its own road past two
// chunks (full chunks side by side, the tree built here): at every length
// around the chunk, block and lane boundaries, and at seeded random ones,
// it equals the library's hasher fed the same bytes in pieces.
TEST(Blake3, OneShotEqualsTheHasherAtEveryChunkBoundary) {
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<uint8_t> data(70 * 1024);
  for (auto& b : data) b = static_cast<uint8_t>(next());
  std::vector<size_t> lengths;
  for (size_t chunks = 2; chunks <= 66; ++chunks) {
    for (size_t delta : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1023}}) {
      lengths.push_back(chunks * 1024 + delta);
    }
  }
  for (int i = 0; i < 300; ++i) lengths.push_back(next() % data.size());
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    Blake3 pieces;
    for (size_t at = 0; at < n;) {
      const size_t step = std::min<size_t>(n - at, 1 + next() % 3000);
      pieces.update(data.data() + at, step);
      at += step;
    }
    ASSERT_EQ(blake3(data.data(), n), pieces.finalize());
  }
}

// The pool's stretches and the tree over their chunks give the one-thread
// hasher's digest at stretch and chunk boundaries, at lengths whose tree is
// lopsided, and on and off the pool; a set flag stops it with no digest.
TEST(Blake3, OnThePoolEqualsTheHasher) {
  std::mt19937_64 rng(0x9E3779B97F4A7C15ull);
  auto next = [&] { return rng(); };
  constexpr size_t kStretch = 2048 * 1024;  // the bytes of a pool index's chunks
  std::vector<uint8_t> data(5 * kStretch + 3000);
  for (auto& b : data) b = static_cast<uint8_t>(next());
  std::vector<size_t> lengths = {0, 1, 1024, 2 * kStretch - 1, 2 * kStretch, 2 * kStretch + 1,
                                 3 * kStretch, 4 * kStretch + 1024, 4 * kStretch + 1023, data.size()};
  for (int i = 0; i < 12; ++i) lengths.push_back(2 * kStretch + next() % (data.size() - 2 * kStretch));
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::optional<Blake3Digest> on_pool = blake3_on_pool(std::span(data.data(), n), nullptr);
    ASSERT_TRUE(on_pool.has_value());
    EXPECT_EQ(*on_pool, Blake3().update(data.data(), n).finalize());
  }
  const CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  EXPECT_FALSE(blake3_on_pool(data, &cancel).has_value());
}

TEST(Xxh64, KnownAnswersAndTableSeed) {
  EXPECT_EQ(xxh64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  // Pinned values for the table-name seed: a later change of seed or library
  // use cannot drift silently.
  struct Case {
    const char* name;
    uint64_t seed0;
  } cases[] = {{"a", 0xD24EC4F1A98C6E5Bull}, {"abc", 0x44BC2CF5AD770999ull}};
  for (auto& c : cases) EXPECT_EQ(xxh64(std::string_view(c.name)), c.seed0) << c.name;
  // Table-name seed, checked against the reference xxHash implementation.
  EXPECT_EQ(xxh64(std::string_view("users"), kXxh64TableSeed), 0x1AD618FF10800AE1ull);
  EXPECT_EQ(xxh64(std::string_view("memory_atoms"), kXxh64TableSeed), 0xCF0ABD93ECD85CF5ull);
}

}  // namespace
}  // namespace dz
