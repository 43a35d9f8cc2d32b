// `copy_short` writes exactly the `n` bytes `memcpy` writes, at every
// length around the edges of its moves (0, 1-3, 4-7, 8-15, 16-32, longer),
// at every offset within a word, and not a byte before or after them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/short_copy.hpp"

namespace dz {
namespace {

TEST(ShortCopy, WritesExactlyTheBytesMemcpyWrites) {
  std::mt19937_64 rng(0x5C);
  constexpr size_t kGuard = 40;
  for (size_t n = 0; n <= 100; ++n) {
    for (size_t shift = 0; shift < 8; ++shift) {
      std::vector<uint8_t> from(n + 16), to(n + 2 * kGuard + 8), expected;
      for (auto& b : from) b = static_cast<uint8_t>(rng());
      for (auto& b : to) b = static_cast<uint8_t>(rng());
      expected = to;
      std::memcpy(expected.data() + kGuard + shift, from.data() + (7 - shift), n);
      copy_short(to.data() + kGuard + shift, from.data() + (7 - shift), n);
      ASSERT_EQ(to, expected) << "length " << n << ", offset " << shift;
    }
  }
}

}  // namespace
}  // namespace dz
