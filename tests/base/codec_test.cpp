#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "base/le.hpp"
#include "base/secure.hpp"

namespace dz {
namespace {

TEST(ByteCodec, RoundTripAndShortReads) {
  std::vector<uint8_t> buf;
  ByteWriter w(buf);
  w.u8(1);
  w.u16(0x0302);
  w.u32(0x07060504);
  w.u64(0x0F0E0D0C0B0A0908ull);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  ByteReader r(buf);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d));
  EXPECT_TRUE(r.at_end());
  EXPECT_FALSE(r.u8(a));
  EXPECT_FALSE(r.ok());
  ByteReader short_reader(std::span<const uint8_t>(buf.data(), 3));
  EXPECT_FALSE(short_reader.u32(c));
  std::span<const uint8_t> s;
  EXPECT_FALSE(short_reader.take(1, s));  // stays failed
  EXPECT_EQ(load_be32(buf.data()), 0x01020304u);
}

TEST(Secure, ConstantTimeEqualityAndWipe) {
  std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal({}, {}));
  secure_zero(a.data(), a.size());
  EXPECT_EQ(a, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(CancelFlag, SharedAndSticky) {
  CancelFlag none;
  EXPECT_FALSE(none.is_cancelled());
  auto flag = CancelFlag::make();
  CancelFlag copy = flag;
  CancelPoll poll(&copy);
  for (uint32_t i = 0; i < CancelPoll::kInterval; ++i) EXPECT_FALSE(poll.tick());
  flag.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  bool seen = false;
  for (uint32_t i = 0; i < CancelPoll::kInterval && !seen; ++i) seen = poll.tick();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace dz
