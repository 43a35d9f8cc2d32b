#include <gtest/gtest.h>

#include <random>

#include "base/utf8.hpp"

namespace dz {
namespace {

TEST(Utf8, ValidityTable) {
  struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, long enough for the word loop", true},
      {"\xC3\xA9", true},
      {"\xE2\x98\x83", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x98", false},          // truncated
      {"abcdefgh\x80", false},      // stray continuation after a word
  };
  for (auto& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
}

TEST(Utf8, LossyReplacesMaximalIllFormedSubparts) {
  EXPECT_EQ(utf8_lossy(std::string_view("a\xE2\x98" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy(std::string_view("\xF0\x9F\x98")), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy(std::string_view("ok \xE2\x98\x83")), "ok \xE2\x98\x83");
}

// Lossy output is always valid, and valid input passes through unchanged.
TEST(Utf8, RandomBytesAgreeBetweenCheckAndLossyDecode) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 20000; ++trial) {
    std::string s(rng() % 24, '\0');
    for (auto& ch : s) {
      const uint32_t r = rng();
      ch = static_cast<char>(r % 3 == 0 ? 0x20 + r % 90 : r & 0xFF);
    }
    const std::string lossy = utf8_lossy(std::string_view(s));
    ASSERT_TRUE(utf8_valid(lossy));
    if (utf8_valid(s)) {
      ASSERT_EQ(lossy, s);
    }
  }
}

}  // namespace
}  // namespace dz
