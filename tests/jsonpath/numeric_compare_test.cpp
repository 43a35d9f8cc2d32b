// Comparisons of number texts, with operands drawn from a small alphabet so
// that equal values, shared prefixes, leading and trailing zeros, signed
// zeros and the forms only the full reader accepts all meet often.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "jsonpath/numeric.hpp"

using namespace dz::jsonpath;

namespace {

// The order of two parsed values, from their digits, point and sign.
std::strong_ordering parsed_order(const Numeric& a, const Numeric& b) {
  const auto sign = [](const Numeric& n) { return n.is_zero() ? 0 : n.negative ? -1 : 1; };
  if (sign(a) != sign(b) || sign(a) == 0) return sign(a) <=> sign(b);
  std::strong_ordering mag = a.point <=> b.point;
  for (size_t i = 0; mag == 0 && i < std::max(a.digits.size(), b.digits.size()); ++i) {
    mag = (i < a.digits.size() ? a.digits[i] : '0') <=> (i < b.digits.size() ? b.digits[i] : '0');
  }
  return a.negative ? 0 <=> mag : mag;
}

std::string near_operand(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const char* signs[] = {"", "", "-", "+"};
  std::string s = signs[pick(4)];
  const char digits[] = "00159";
  const int int_len = pick(4), frac_len = pick(4);
  for (int i = 0; i < int_len; ++i) s += digits[pick(5)];
  if (frac_len > 0 || pick(8) == 0) s += ".";
  for (int i = 0; i < frac_len; ++i) s += digits[pick(5)];
  if (int_len == 0 && frac_len == 0) s += "0";
  switch (pick(12)) {
    case 0: s += "e" + std::to_string(pick(5) - 2); break;
    case 1: s = " " + s; break;
    case 2: if (s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[s.size() - 2])) && std::isdigit(static_cast<unsigned char>(s.back()))) s.insert(s.size() - 1, "_"); break;
    default: break;
  }
  return s;
}

TEST(NumericCompare, AgreesWithTheParsedValues) {
  std::mt19937_64 rng(20261214);
  int compared = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    const std::string ta = near_operand(rng), tb = near_operand(rng);
    const auto a = Numeric::parse(ta), b = Numeric::parse(tb);
    const auto got = Numeric::cmp(ta, tb);
    if (!a || !b) {
      EXPECT_FALSE(got) << ta << " , " << tb;
      continue;
    }
    ASSERT_TRUE(got) << ta << " , " << tb;
    EXPECT_EQ(*got, parsed_order(*a, *b)) << ta << " , " << tb;
    ++compared;
  }
  EXPECT_GT(compared, 150000);
}

TEST(NumericCompare, EdgeCases) {
  using O = std::strong_ordering;
  const struct {
    const char* a;
    const char* b;
    O want;
  } cases[] = {
      {"-0", "+0.000", O::equal}, {".5", "0.50", O::equal},  {"5.", "005", O::equal},    {"0.45", ".5", O::less},
      {"-0.45", "-.5", O::greater}, {"10", "9.999", O::greater}, {"-10", "-9.999", O::less}, {"1e1", "10.0", O::equal},
      {"1_000", "999.9", O::greater}, {"0x10", "16", O::equal}, {"-0.0001", "0", O::less},  {"00.0", "-0", O::equal},
  };
  for (const auto& c : cases) {
    auto got = Numeric::cmp(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " , " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " , " << c.b;
  }
  for (const char* bad : {"", "-", ".", "+.", "1.2.3", "1e200000", "--1"}) EXPECT_FALSE(Numeric::cmp(bad, "1")) << bad;
  EXPECT_FALSE(Numeric::cmp(std::string(131073, '9'), "1"));  // beyond the largest point
  EXPECT_TRUE(Numeric::cmp(std::string(5000, '9'), "1"));
}

}  // namespace
