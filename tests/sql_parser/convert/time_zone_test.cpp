// SET TIME ZONE values: names kept as written, numeric hour offsets turned
// into whole seconds exactly (checked against GMP rationals), INTERVALs.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {
namespace {

std::string render(std::string_view sql) {
  auto r = parse_sql(sql, false);
  return r ? debug_string(*r) : "error: " + r.error().display();
}

std::string offset_text(std::string_view text) {
  auto r = conv::parse_numeric_offset(text);
  if (!r) return "error: " + r.error().display();
  return std::to_string(r->seconds);
}

// "<number> <unit>" for the units the INTERVAL conversion writes; enough to
// drive the time-zone rules without the evaluator's parser.
Result<Value, SqlError> test_interval_parser(std::string_view text) {
  size_t space = text.find(' ');
  std::string number(text.substr(0, space));
  std::string unit = space == std::string_view::npos ? "seconds" : std::string(text.substr(space + 1));
  double v = std::stod(number);
  if (unit == "days") return Value::interval(0, static_cast<int32_t>(v), 0);
  if (unit == "months") return Value::interval(static_cast<int32_t>(v), 0, 0);
  double scale = unit == "hours" ? 3600e6 : unit == "minutes" ? 60e6 : 1e6;
  return Value::interval(0, 0, static_cast<int64_t>(v * scale));
}

TEST(TimeZone, Values) {
  ValueConversionHooks hooks;
  hooks.parse_interval_literal = &test_interval_parser;
  install_value_conversion_hooks(hooks);
  struct {
    const char* sql;
    const char* rendering;
  } cases[] = {
      {"SET TIME ZONE default", "SetTimezone { zone: Default, local: false }"},
      {"SET TIME ZONE \"Default\"", "SetTimezone { zone: Default, local: false }"},
      {"SET TIME ZONE 'default'", "SetTimezone { zone: Named(\"default\"), local: false }"},
      {"SET LOCAL TIME ZONE LOCAL", "SetTimezone { zone: Local, local: true }"},
      {"SET TIME ZONE UTC", "SetTimezone { zone: Named(\"UTC\"), local: false }"},
      {"SET TIME ZONE 'Europe/Paris'", "SetTimezone { zone: Named(\"Europe/Paris\"), local: false }"},
      {"SET TIME ZONE ''", "SetTimezone { zone: Named(\"\"), local: false }"},
      {"SET TIME ZONE 5", "SetTimezone { zone: OffsetSeconds(18000), local: false }"},
      {"SET TIME ZONE -8", "SetTimezone { zone: OffsetSeconds(-28800), local: false }"},
      {"SET TIME ZONE +5.5", "SetTimezone { zone: OffsetSeconds(19800), local: false }"},
      {"SET TIME ZONE -0", "SetTimezone { zone: OffsetSeconds(0), local: false }"},
      {"SET TIME ZONE TRUE", "SetTimezone { zone: Named(\"TRUE\"), local: false }"},
      {"SET TIME ZONE ~5", "error: parse error: SET TIME ZONE expects a signed numeric offset, got: 5"},
      {"SET TIME ZONE -'5'", "error: parse error: SET TIME ZONE expects a numeric offset after -, got: '5'"},
      {"SET TIME ZONE now()",
       "error: parse error: SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: now()"},
      {"SET TIME ZONE INTERVAL '-8' HOUR", "SetTimezone { zone: OffsetSeconds(-28800), local: false }"},
      {"SET TIME ZONE INTERVAL '1.5' SECOND", "SetTimezone { zone: OffsetSeconds(1), local: false }"},
      {"SET TIME ZONE INTERVAL '-1.5' SECOND", "SetTimezone { zone: OffsetSeconds(-1), local: false }"},
      {"SET TIME ZONE INTERVAL '1' DAY",
       "error: invalid timezone: time zone intervals cannot contain months or days"},
      {"SET TIME ZONE INTERVAL '16' HOUR",
       "error: invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {"SET TIME ZONE -15.99999", "SetTimezone { zone: OffsetSeconds(-57599), local: false }"},
      {"SET TIME ZONE -16.0001", "error: invalid timezone: UTC offset -16:00 is outside PostgreSQL's "
                                 "-15:59:59..+15:59:59 range"},
      {"SET TIME ZONE 16.01", "error: invalid timezone: UTC offset +16:00:36 is outside PostgreSQL's "
                              "-15:59:59..+15:59:59 range"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.sql), c.rendering) << c.sql;
}

TEST(TimeZone, NumericOffsetExamples) {
  EXPECT_EQ(offset_text("5.5"), "19800");
  EXPECT_EQ(offset_text("1.5e-1"), "540");
  EXPECT_EQ(offset_text("0.0001"), "0");
  EXPECT_EQ(offset_text("1e1"), "36000");
  EXPECT_EQ(offset_text("15.999"), "57596");
  EXPECT_EQ(offset_text("600000"), "error: invalid timezone: 600000: numeric offset is out of range");
  EXPECT_EQ(offset_text("99999999999"), "error: invalid timezone: 99999999999: numeric offset is out of range");
  EXPECT_EQ(offset_text("1e"), "error: invalid timezone: 1e: invalid numeric offset");
  EXPECT_EQ(offset_text("."), "error: invalid timezone: .: invalid numeric offset");
  EXPECT_EQ(offset_text("1.2.3"), "error: invalid timezone: 1.2.3: invalid numeric offset");
  EXPECT_EQ(offset_text("1e99999999999999999999"),
            "error: invalid timezone: 1e99999999999999999999: invalid numeric offset");
}

// The offset as exact rational arithmetic says: hours times 3600, truncated
// toward zero, range-checked.
std::string oracle(const std::string& text) {
  // [sign] digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
  size_t i = 0;
  auto digits_from = [&](size_t& k) {
    size_t start = k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    return text.substr(start, k - start);
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string int_part = digits_from(i), frac_part, exp_part;
  if (i < text.size() && text[i] == '.') frac_part = digits_from(++i);
  bool has_exp = i < text.size() && (text[i] == 'e' || text[i] == 'E');
  if (has_exp) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_part += text[i++];
    std::string d = digits_from(i);
    exp_part = d.empty() ? "" : exp_part + d;
  }
  if (i != text.size() || (int_part.empty() && frac_part.empty()) || (has_exp && exp_part.empty()))
    return "error: invalid timezone: " + text + ": invalid numeric offset";
  long exp = exp_part.empty() ? 0 : std::stol(exp_part);
  std::string digits = int_part + frac_part;
  long scale = static_cast<long>(frac_part.size()) - exp;
  mpz_t num, den, q;
  mpz_inits(num, den, q, nullptr);
  mpz_set_str(num, digits.c_str(), 10);
  mpz_mul_ui(num, num, 3600);
  mpz_set_ui(den, 1);
  mpz_t p10;
  mpz_init(p10);
  mpz_ui_pow_ui(p10, 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale > 0) {
    mpz_set(den, p10);
  } else {
    mpz_mul(num, num, p10);
  }
  bool zero = mpz_sgn(num) == 0;
  mpz_tdiv_q(q, num, den);
  if (negative) mpz_neg(q, q);
  std::string out;
  if (zero) {
    out = "0";
  } else if (mpz_cmp_si(q, INT32_MIN) < 0 || mpz_cmp_si(q, INT32_MAX) > 0) {
    out = "error: invalid timezone: " + text + ": numeric offset is out of range";
  } else {
    long s = mpz_get_si(q);
    out = (s <= -57600 || s >= 57600) ? "range" : std::to_string(s);
  }
  mpz_clears(num, den, q, p10, nullptr);
  return out;
}

TEST(TimeZone, NumericOffsetsMatchExactArithmetic) {
  std::mt19937_64 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto digits = [&](int max_len) {
    std::string s;
    int len = pick(max_len + 1);
    for (int i = 0; i < len; ++i) s += static_cast<char>('0' + (pick(3) == 0 ? 0 : pick(10)));
    return s;
  };
  for (int i = 0; i < 100000; ++i) {
    std::string t;
    int sign = pick(3);
    if (sign == 1) t += '+';
    if (sign == 2) t += '-';
    t += digits(pick(2) ? 3 : 14);
    if (pick(2)) t += "." + digits(pick(2) ? 3 : 14);
    if (pick(3) == 0) {
      t += pick(2) ? 'e' : 'E';
      int es = pick(3);
      if (es == 1) t += '+';
      if (es == 2) t += '-';
      t += digits(2);
    }
    if (pick(50) == 0) t.insert(static_cast<size_t>(pick(static_cast<int>(t.size()) + 1)), 1, "._ x"[pick(4)]);
    std::string expected = oracle(t);
    std::string got = offset_text(t);
    if (expected == "range") {
      EXPECT_NE(got.find("is outside PostgreSQL's"), std::string::npos) << t << " -> " << got;
    } else {
      ASSERT_EQ(got, expected) << t;
    }
  }
}

}  // namespace
}  // namespace dz::sql
