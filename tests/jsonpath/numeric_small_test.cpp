// Sums, differences and products of short plain decimals, checked against the
// same operands written with an exponent ("1.50e0"), which have the same value
// and scale but are computed through the full digit-string arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "jsonpath/numeric.hpp"

using namespace dz::jsonpath;

namespace {

std::string show(const dz::Result<std::string, NumericFailure>& r) { return r ? *r : std::string("<failed>"); }

std::string short_operand(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const char* signs[] = {"", "", "-", "+"};
  std::string s = signs[pick(4)];
  const int int_len = pick(11), frac_len = pick(11);  // up to 20 digits: some fall outside the short form
  const char* alphabet = pick(3) == 0 ? "09" : "0123456789";
  const int letters = alphabet[2] ? 10 : 2;
  for (int i = 0; i < int_len; ++i) s += alphabet[pick(letters)];
  if (frac_len > 0 || pick(6) == 0) s += ".";
  for (int i = 0; i < frac_len; ++i) s += alphabet[pick(letters)];
  if (int_len == 0 && frac_len == 0) s += "0";
  return s;
}

TEST(NumericShort, AgreesWithTheFullArithmetic) {
  std::mt19937_64 rng(0x5eed1214);
  for (int iter = 0; iter < 100000; ++iter) {
    const std::string a = short_operand(rng), b = short_operand(rng);
    const std::string ae = a + "e0", be = b + "e0";
    const std::string what = a + " , " + b;
    EXPECT_EQ(show(Numeric::add(a, b)), show(Numeric::add(ae, be))) << what;
    EXPECT_EQ(show(Numeric::sub(a, b)), show(Numeric::sub(ae, be))) << what;
    EXPECT_EQ(show(Numeric::mul(a, b)), show(Numeric::mul(ae, be))) << what;
  }
}

TEST(NumericShort, ScalesAndSigns) {
  const struct {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
    const char* product;
  } cases[] = {
      {"1.50", "1", "2.50", "0.50", "1.50"},
      {"-0.05", "0.05", "0.00", "-0.10", "-0.0025"},
      {"-0", "0.0", "0.0", "0.0", "0.0"},
      {"999999999999999999", "999999999999999999", "1999999999999999998", "0", "999999999999999998000000000000000001"},
      {".5", "5.", "5.5", "-4.5", "2.5"},
      {"+7", "-0.001", "6.999", "7.001", "-0.007"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(Numeric::add(c.a, c.b)), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(show(Numeric::sub(c.a, c.b)), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(show(Numeric::mul(c.a, c.b)), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
