#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "jsonpath/numeric.hpp"

using namespace dz::jsonpath;

namespace {

std::string ok(const dz::Result<std::string, NumericFailure>& r) { return r ? *r : std::string("<failed>"); }

TEST(Numeric, ParseAndCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"1_000", "1000"}, {"0x1F", "31"},     {"0x_1F", "31"},     {"0b101", "5"},      {"0o17", "15"},
      {".5", "0.5"},     {"5.", "5"},        {"1.5e3", "1500"},   {"1e-2", "0.01"},    {"12.3400", "12.3400"},
      {" -0.00 ", "0.00"}, {"1.50", "1.50"}, {"0e99999", "0"},    {"-0", "0"},         {"1E+2", "100"},
      {"\t+7\n", "7"},   {"1_000.000_1", "1000.0001"},
  };
  for (auto [in, out] : cases) {
    auto n = Numeric::parse(in);
    ASSERT_TRUE(n) << in;
    EXPECT_EQ(n->canonical(), out) << in;
  }
  for (const char* bad : {"_1", "1_", "1__0", "0x", "1e", "1.2.3", ".", "", "  ", "1e-16384", "0x1_", "0x__1", "1._5",
                          "1e1073741824", "abc", "1 2", "\xc2\xa0" "1"}) {
    EXPECT_FALSE(Numeric::parse(bad)) << bad;
  }
  auto tiny = Numeric::parse("1e-16383");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->scale, 16383u);
  EXPECT_FALSE(Numeric::parse("1e131073"));
  EXPECT_TRUE(Numeric::parse("1e131071"));
  // Radix literals are bounded by digit count before any conversion.
  EXPECT_FALSE(Numeric::parse("0x" + std::string(200000, 'F')));
  EXPECT_TRUE(Numeric::parse("0x" + std::string(100, '0') + "1"));
}

TEST(Numeric, ArithmeticTable) {
  struct Case { const char* op; const char* a; const char* b; const char* want; };
  const Case cases[] = {
      {"+", "1", "2", "3"},         {"+", "1.5", "1", "2.5"},       {"+", "1.50", "1", "2.50"},
      {"*", "0.1", "3", "0.3"},     {"*", "2", "2.50", "5.00"},     {"*", "1.5", "2.25", "3.375"},
      {"/", "10", "4", "2.5000000000000000"}, {"/", "1", "3", "0.33333333333333333333"},
      {"/", "0", "5", "0.00000000000000000000"}, {"/", "12345", "0.001", "12345000.000000000000"},
      {"/", "2", "3", "0.66666666666666666667"}, {"/", "-2", "3", "-0.66666666666666666667"},
      {"%", "7", "-3", "1"},        {"%", "-7", "3", "-1"},         {"%", "7.5", "2", "1.5"},
      {"-", "1", "1.00", "0.00"},   {"-", "-1", "2", "-3"},         {"-", "0.05", "0.1", "-0.05"},
  };
  for (const Case& c : cases) {
    dz::Result<std::string, NumericFailure> r;
    switch (c.op[0]) {
      case '+': r = Numeric::add(c.a, c.b); break;
      case '-': r = Numeric::sub(c.a, c.b); break;
      case '*': r = Numeric::mul(c.a, c.b); break;
      case '/': r = Numeric::div(c.a, c.b); break;
      default: r = Numeric::rem(c.a, c.b); break;
    }
    EXPECT_EQ(ok(r), c.want) << c.a << c.op << c.b;
  }
  EXPECT_EQ(Numeric::div("1", "0").error(), NumericFailure::DivisionByZero);
  EXPECT_EQ(Numeric::rem("1", "0.00").error(), NumericFailure::DivisionByZero);
  EXPECT_EQ(Numeric::div("x", "0").error(), NumericFailure::DivisionByZero);
  EXPECT_EQ(Numeric::add("1e200000", "1").error(), NumericFailure::Overflow);
  EXPECT_EQ(Numeric::mul("1e70000", "1e70000").error(), NumericFailure::Overflow);
  // Scales that add up beyond the limit are rounded, not refused.
  auto m = Numeric::mul("1e-10000", "1e-10000");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 16385u);
  EXPECT_EQ(ok(Numeric::neg("0.00")), "0.00");
  EXPECT_EQ(ok(Numeric::neg("2.50")), "-2.50");
  EXPECT_EQ(ok(Numeric::abs("-1.50")), "1.50");
}

TEST(Numeric, ComparisonCeilingFloorAndConversions) {
  EXPECT_EQ(*Numeric::cmp("0.05", "0"), std::strong_ordering::greater);
  EXPECT_EQ(*Numeric::cmp("-0.05", "0"), std::strong_ordering::less);
  EXPECT_EQ(*Numeric::cmp("1.5", "1.50"), std::strong_ordering::equal);
  EXPECT_EQ(*Numeric::cmp("-0", "0"), std::strong_ordering::equal);
  EXPECT_EQ(*Numeric::cmp("-2", "-10"), std::strong_ordering::greater);
  EXPECT_FALSE(Numeric::cmp("1e200000", "1"));

  EXPECT_EQ(ok(numeric_ceiling_floor_text("2.5", true)), "3");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("2.5", false)), "2");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("-2.5", true)), "-2");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("-2.5", false)), "-3");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("-0.5", true)), "0");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("-0.5", false)), "-1");
  EXPECT_EQ(ok(numeric_ceiling_floor_text("1e3", true)), "1000");

  EXPECT_EQ(Numeric::decimal_text("123.45", 4, 1), "123.5");
  EXPECT_EQ(Numeric::decimal_text("123.45", 3, 1), std::nullopt);
  EXPECT_EQ(Numeric::decimal_text("1234.5", 4, 1), std::nullopt);
  EXPECT_EQ(Numeric::decimal_text("1250", 3, -1), "1250");
  EXPECT_EQ(Numeric::decimal_text("0.004", 1, 2), "0.00");

  EXPECT_EQ(Numeric::to_int64_rounded("2.5"), 3);
  EXPECT_EQ(Numeric::to_int64_rounded("-2.5"), -3);
  EXPECT_EQ(Numeric::to_int64_rounded("9223372036854775807.4"), INT64_MAX);
  EXPECT_EQ(Numeric::to_int64_rounded("9223372036854775807.5"), std::nullopt);
  EXPECT_EQ(Numeric::to_int64_rounded("-9223372036854775808"), INT64_MIN);

  EXPECT_EQ(parse_int_within("_5", 100, 100), 5);
  EXPECT_EQ(parse_int_within("5_", 100, 100), std::nullopt);
  EXPECT_EQ(parse_int_within(" -0x1_0 ", 100, 100), -16);
  auto over = parse_prefixed_integer("3000000000", 2147483647, 2147483648);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->overflow);

  EXPECT_EQ(parse_double_text("0x1p-1074"), 4.9406564584124654e-324);
  EXPECT_EQ(parse_double_text("0x1p-1080"), 0.0);  // rounds to zero, unlike a decimal underflow
  EXPECT_EQ(parse_double_text("0x1.8p1"), 3.0);
  EXPECT_EQ(parse_double_text("0x1p1024"), std::nullopt);
  EXPECT_EQ(parse_double_text(" 1.50 "), 1.5);
  EXPECT_EQ(parse_double_text("0x1."), 1.0);
  EXPECT_EQ(parse_double_text("0x.8"), 0.5);
  EXPECT_EQ(parse_double_text("-0.0"), -0.0);
  for (const char* bad : {"1e-400", "1e400", "inf", "nan", "0x.", "1e", "", "0x1p"}) {
    EXPECT_FALSE(parse_double_text(bad)) << bad;
  }
}

struct DecimalCase {
  const char *a, *b, *add, *sub, *mul, *div, *rem;
};

const DecimalCase kDecimalOracle[] = {
#include "jsonpath/decimal_oracle_cases.inc"
};

std::string shown(const dz::Result<std::string, NumericFailure>& r) {
  if (r) return *r;
  return r.error() == NumericFailure::DivisionByZero ? "division by zero" : "overflow";
}

// Results pinned from Python's decimal module.
TEST(Numeric, MatchesPythonDecimal) {
  for (const DecimalCase& c : kDecimalOracle) {
    const std::string what = std::string(c.a) + " , " + c.b;
    EXPECT_EQ(shown(Numeric::add(c.a, c.b)), c.add) << what;
    EXPECT_EQ(shown(Numeric::sub(c.a, c.b)), c.sub) << what;
    EXPECT_EQ(shown(Numeric::mul(c.a, c.b)), c.mul) << what;
    EXPECT_EQ(shown(Numeric::div(c.a, c.b)), c.div) << what;
    EXPECT_EQ(shown(Numeric::rem(c.a, c.b)), c.rem) << what;
  }
}

// ---- Exact oracle: GMP rationals --------------------------------------

struct Rational {
  mpq_t q;
  Rational() { mpq_init(q); }
  ~Rational() { mpq_clear(q); }
  Rational(const Rational&) = delete;
};

void pow10(mpz_t out, long e) { mpz_ui_pow_ui(out, 10, static_cast<unsigned long>(e)); }

// The exact value of a decimal or radix text.
void to_rational(const std::string& text, Rational& r) {
  auto n = Numeric::parse(text);
  ASSERT_TRUE(n) << text;
  mpz_t num, den;
  mpz_init_set_str(num, n->digits.c_str(), 10);
  mpz_init(den);
  const long shift = n->point - static_cast<long>(n->digits.size());
  if (shift >= 0) {
    pow10(den, shift);
    mpz_mul(num, num, den);
    mpz_set_ui(den, 1);
  } else {
    pow10(den, -shift);
  }
  if (n->negative) mpz_neg(num, num);
  mpq_set_num(r.q, num);
  mpq_set_den(r.q, den);
  mpq_canonicalize(r.q);
  mpz_clear(num);
  mpz_clear(den);
}

size_t fraction_digits(const std::string& text) {
  const size_t dot = text.find('.');
  return dot == std::string::npos ? 0 : text.size() - dot - 1;
}

// Base-10000 weight and first group of |x| (x non-zero).
std::pair<long, long> weight_of(const mpq_t x) {
  Rational a, g;
  mpq_abs(a.q, x);
  long w = 0;
  mpq_set_ui(g.q, 1, 1);
  Rational ten4;
  mpq_set_ui(ten4.q, 10000, 1);
  while (mpq_cmp(a.q, g.q) < 0) {
    mpq_div(g.q, g.q, ten4.q);
    --w;
  }
  for (;;) {
    Rational next;
    mpq_mul(next.q, g.q, ten4.q);
    if (mpq_cmp(a.q, next.q) < 0) break;
    mpq_set(g.q, next.q);
    ++w;
  }
  Rational f;
  mpq_div(f.q, a.q, g.q);
  mpz_t fl;
  mpz_init(fl);
  mpz_fdiv_q(fl, mpq_numref(f.q), mpq_denref(f.q));
  const long first = mpz_get_si(fl);
  mpz_clear(fl);
  return {w, first};
}

// round half away from zero of x * 10^s, as an integer.
void scaled_round(const mpq_t x, long s, mpz_t out) {
  Rational t;
  mpz_t p;
  mpz_init(p);
  pow10(p, s < 0 ? -s : s);
  mpq_set_z(t.q, p);
  if (s < 0) mpq_inv(t.q, t.q);
  mpq_mul(t.q, t.q, x);
  const int sign = mpq_sgn(t.q);
  mpq_abs(t.q, t.q);
  Rational half;
  mpq_set_ui(half.q, 1, 2);
  mpq_add(t.q, t.q, half.q);
  mpz_fdiv_q(out, mpq_numref(t.q), mpq_denref(t.q));
  if (sign < 0) mpz_neg(out, out);
  mpz_clear(p);
}

void expect_value(const std::string& got, const mpq_t want, const std::string& what) {
  Rational g;
  to_rational(got, g);
  EXPECT_TRUE(mpq_equal(g.q, want)) << what << " gave " << got;
}

std::string random_operand(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::string s = pick(2) ? "-" : "";
  if (pick(20) == 0) {
    const char* prefixes[] = {"0x", "0o", "0b"};
    const int which = pick(3);
    const int radix = which == 0 ? 16 : which == 1 ? 8 : 2;
    s += prefixes[which];
    const int n = 1 + pick(30);
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[pick(radix)];
    return s;
  }
  if (pick(15) == 0) return s + "0" + (pick(2) ? "." + std::string(static_cast<size_t>(pick(5)), '0') : "");
  const int int_len = pick(22);
  const int frac_len = pick(41);
  for (int i = 0; i < int_len; ++i) s += static_cast<char>('0' + (i == 0 ? 1 + pick(9) : pick(10)));
  if (int_len == 0) s += "0";
  if (frac_len > 0) {
    s += ".";
    for (int i = 0; i < frac_len; ++i) s += static_cast<char>('0' + pick(10));
  }
  if (pick(6) == 0) s += "e" + std::to_string(pick(41) - 20);
  return s;
}

// 100,000 random operand pairs through every operation, each checked
// against exact rational arithmetic and the scale rules.
TEST(Numeric, RandomPairsAgainstExactRationals) {
  std::mt19937_64 rng(0x5eed2026);
  mpz_t got_int, want_int;
  mpz_init(got_int);
  mpz_init(want_int);
  for (int iter = 0; iter < 100000; ++iter) {
    const std::string ta = random_operand(rng), tb = random_operand(rng);
    const std::string what = ta + " , " + tb;
    Rational a, b, want;
    to_rational(ta, a);
    to_rational(tb, b);
    const long sa = Numeric::parse(ta)->scale, sb = Numeric::parse(tb)->scale;

    auto add = Numeric::add(ta, tb);
    ASSERT_TRUE(add) << what;
    mpq_add(want.q, a.q, b.q);
    expect_value(*add, want.q, "add " + what);
    EXPECT_EQ(fraction_digits(*add), static_cast<size_t>(std::max(sa, sb))) << what;

    auto sub = Numeric::sub(ta, tb);
    ASSERT_TRUE(sub) << what;
    mpq_sub(want.q, a.q, b.q);
    expect_value(*sub, want.q, "sub " + what);

    auto mul = Numeric::mul(ta, tb);
    ASSERT_TRUE(mul) << what;
    mpq_mul(want.q, a.q, b.q);
    expect_value(*mul, want.q, "mul " + what);
    EXPECT_EQ(fraction_digits(*mul), static_cast<size_t>(sa + sb)) << what;

    const int c = mpq_cmp(a.q, b.q);
    EXPECT_EQ(*Numeric::cmp(ta, tb), c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater
                                                                               : std::strong_ordering::equal)
        << what;

    if (mpq_sgn(b.q) == 0) {
      EXPECT_EQ(Numeric::div(ta, tb).error(), NumericFailure::DivisionByZero);
      EXPECT_EQ(Numeric::rem(ta, tb).error(), NumericFailure::DivisionByZero);
      continue;
    }
    auto div = Numeric::div(ta, tb);
    ASSERT_TRUE(div) << what;
    long rscale = 16;
    {
      const auto [wa, fa] = mpq_sgn(a.q) == 0 ? std::pair<long, long>{0, 0} : weight_of(a.q);
      const auto [wb, fb] = weight_of(b.q);
      const long qweight = wa - wb - (fa <= fb ? 1 : 0);
      rscale = std::min(16383L, std::max({16 - 4 * qweight, sa, sb, 0L}));
    }
    EXPECT_EQ(fraction_digits(*div), static_cast<size_t>(rscale)) << "div " << what << " = " << *div;
    mpq_div(want.q, a.q, b.q);
    scaled_round(want.q, rscale, want_int);
    {
      Rational g;
      to_rational(*div, g);
      scaled_round(g.q, rscale, got_int);
      EXPECT_EQ(mpz_cmp(got_int, want_int), 0) << "div " << what << " = " << *div;
    }

    auto rem = Numeric::rem(ta, tb);
    ASSERT_TRUE(rem) << what;
    {
      // a - trunc(a / b) * b
      Rational quot, prod;
      mpq_div(quot.q, a.q, b.q);
      mpz_tdiv_q(want_int, mpq_numref(quot.q), mpq_denref(quot.q));
      mpq_set_z(quot.q, want_int);
      mpq_mul(prod.q, quot.q, b.q);
      mpq_sub(want.q, a.q, prod.q);
      expect_value(*rem, want.q, "rem " + what);
      EXPECT_EQ(fraction_digits(*rem), static_cast<size_t>(std::max(sa, sb))) << what;
    }

    // decimal_text against rounding of the exact value.
    const int32_t prec = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t scl = static_cast<int32_t>(rng() % 50) - 10;
    scaled_round(a.q, scl, want_int);
    auto dec = Numeric::decimal_text(ta, prec, scl);
    {
      mpz_t limit;
      mpz_init(limit);
      pow10(limit, prec);
      mpz_t absv;
      mpz_init(absv);
      mpz_abs(absv, want_int);
      const bool fits = mpz_cmp(absv, limit) < 0;
      EXPECT_EQ(dec.has_value(), fits) << ta << " (" << prec << "," << scl << ")";
      if (dec && fits) {
        Rational g;
        to_rational(*dec, g);
        scaled_round(g.q, scl, got_int);
        EXPECT_EQ(mpz_cmp(got_int, want_int), 0) << ta << " -> " << *dec;
        EXPECT_EQ(fraction_digits(*dec), static_cast<size_t>(std::max(scl, 0)));
      }
      mpz_clear(limit);
      mpz_clear(absv);
    }
    if (::testing::Test::HasFailure()) break;
  }
  mpz_clear(got_int);
  mpz_clear(want_int);
}

// Canonical text -> Numeric -> text is the identity, and re-parsing a
// rendered value gives back the same value.
TEST(Numeric, RandomTextRoundTrip) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 20000; ++i) {
    const std::string t = random_operand(rng);
    auto n = Numeric::parse(t);
    ASSERT_TRUE(n) << t;
    const std::string c = n->canonical();
    auto again = Numeric::parse(c);
    ASSERT_TRUE(again) << c;
    EXPECT_EQ(again->canonical(), c);
    EXPECT_EQ(*Numeric::cmp(t, c), std::strong_ordering::equal) << t;
  }
}

}  // namespace

namespace {

// 100,000 pairs drawn from the splitmix64 stream of make_decimal_digests.py,
// checked against the digests of Python's results, 1,000 cases per digest.
const uint64_t kPythonDigests[] = {
#include "jsonpath/decimal_digest_cases.inc"
};

struct Draw {
  uint64_t state = 0x5EED2026;
  uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t pick(uint64_t n) { return next() % n; }

  std::string operand() {
    std::string s = pick(2) ? "-" : "";
    const uint64_t k = pick(20);
    if (k == 0) {
      static const char* prefixes[] = {"0x", "0o", "0b"};
      static const uint64_t radixes[] = {16, 8, 2};
      const uint64_t which = pick(3);
      s += prefixes[which];
      const uint64_t n = 1 + pick(30);
      for (uint64_t i = 0; i < n; ++i) s += "0123456789abcdef"[pick(radixes[which])];
      return s;
    }
    if (k == 1) {
      const bool fraction = pick(2) != 0;
      s += "0";
      if (fraction) s += "." + std::string(pick(5), '0');
      return s;
    }
    const uint64_t int_len = pick(22);
    const uint64_t frac_len = pick(41);
    for (uint64_t i = 0; i < int_len; ++i) s += static_cast<char>('0' + (i == 0 ? 1 + pick(9) : pick(10)));
    if (int_len == 0) s += "0";
    if (frac_len > 0) {
      s += ".";
      for (uint64_t i = 0; i < frac_len; ++i) s += static_cast<char>('0' + pick(10));
    }
    if (pick(6) == 0) s += "e" + std::to_string(static_cast<int64_t>(pick(41)) - 20);
    return s;
  }
};

uint64_t fnv1a(std::string_view data, uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

TEST(Numeric, HundredThousandPairsMatchPythonDigests) {
  Draw draw;
  uint64_t h = 0xCBF29CE484222325ULL;
  size_t chunk = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string a = draw.operand();
    const std::string b = draw.operand();
    const auto o = *Numeric::cmp(a, b);
    const int32_t precision = static_cast<int32_t>(1 + draw.pick(40));
    const int32_t scale = static_cast<int32_t>(draw.pick(51)) - 10;
    const std::string line = a + "|" + b + "|" + shown(Numeric::add(a, b)) + "|" + shown(Numeric::sub(a, b)) + "|" +
                             shown(Numeric::mul(a, b)) + "|" + shown(Numeric::div(a, b)) + "|" +
                             shown(Numeric::rem(a, b)) + "|" + (o < 0 ? "-1" : o > 0 ? "1" : "0") + "|" +
                             Numeric::decimal_text(a, precision, scale).value_or("absent") + "\n";
    h = fnv1a(line, h);
    if (i % 1000 == 999) {
      ASSERT_LT(chunk, std::size(kPythonDigests));
      EXPECT_EQ(h, kPythonDigests[chunk]) << "cases " << i - 999 << " to " << i << " differ from Python's results";
      ++chunk;
      h = 0xCBF29CE484222325ULL;
    }
  }
  EXPECT_EQ(chunk, std::size(kPythonDigests));
}

}  // namespace
