#include "jsonpath/numeric.hpp"

#include <gmp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dz::jsonpath {

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int radix_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

int radix_of_prefix(char c) {
  switch (c) {
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    case 'x': case 'X': return 16;
    default: return 0;
  }
}

// Radix digits with single underscores allowed before a digit (also first).
// Returns the digits without underscores, or absent.
std::optional<std::string> radix_digit_run(std::string_view s, int radix) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (i + 1 >= s.size() || radix_digit_value(s[i + 1]) >= radix) return std::nullopt;
      continue;
    }
    if (radix_digit_value(c) >= radix) return std::nullopt;
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Arbitrary-precision unsigned integers for multiplication, division,
// remainder and radix conversion.
class BigUnsigned {
 public:
  BigUnsigned() { mpz_init(v_); }
  explicit BigUnsigned(const std::string& ascii, int base = 10) {
    mpz_init(v_);
    mpz_set_str(v_, ascii.c_str(), base);
  }
  ~BigUnsigned() { mpz_clear(v_); }
  BigUnsigned(const BigUnsigned&) = delete;
  BigUnsigned& operator=(const BigUnsigned&) = delete;

  std::string decimal() const {
    std::string out(mpz_sizeinbase(v_, 10) + 2, '\0');
    mpz_get_str(out.data(), 10, v_);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
  }
  void mul(const BigUnsigned& a, const BigUnsigned& b) { mpz_mul(v_, a.v_, b.v_); }
  // this = a / b, rem = a mod b (both non-negative).
  void divmod(const BigUnsigned& a, const BigUnsigned& b, BigUnsigned& rem) { mpz_fdiv_qr(v_, rem.v_, a.v_, b.v_); }
  void mod(const BigUnsigned& a, const BigUnsigned& b) { mpz_fdiv_r(v_, a.v_, b.v_); }
  void add_one() { mpz_add_ui(v_, v_, 1); }
  void twice(const BigUnsigned& a) { mpz_mul_2exp(v_, a.v_, 1); }
  int compare(const BigUnsigned& o) const { return mpz_cmp(v_, o.v_); }

 private:
  mpz_t v_;
};

std::optional<Numeric> parse_radix(bool negative, std::string_view body, int radix) {
  auto run = radix_digit_run(body, radix);
  if (!run) return std::nullopt;
  // Bound the work before converting: each radix digit adds at most
  // log10(radix) decimal digits, so an overlong run cannot fit the limit.
  const size_t bits_per_digit = radix == 2 ? 1 : radix == 8 ? 3 : 4;
  size_t first = run->find_first_not_of('0');
  if (first == std::string::npos) return Numeric::make(negative, "0", 1, 0);
  const size_t significant = run->size() - first;
  if (significant * bits_per_digit > static_cast<size_t>(Numeric::kMaxPoint) * 3322 / 1000 + 8) return std::nullopt;
  BigUnsigned v(run->substr(first), radix);
  const std::string dec = v.decimal();
  if (dec.size() > static_cast<size_t>(Numeric::kMaxPoint)) return std::nullopt;
  return Numeric::make(negative, dec, static_cast<int64_t>(dec.size()), 0);
}

// A decimal digit run with single underscores between digits. Advances `i`
// past it and appends the digits to `out`; returns the digit count.
size_t decimal_run(std::string_view s, size_t& i, std::string& out) {
  size_t n = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++n;
    } else if (s[i] == '_' && n > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return n;
}

Result<Numeric, NumericFailure> parse_operand(std::string_view text) {
  auto n = Numeric::parse(text);
  if (!n) return fail(NumericFailure::Overflow);
  return *n;
}

// Magnitude comparison of two ASCII integers (leading zeros ignored).
int compare_magnitude(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  size_t i = a.size(), j = b.size();
  while (i > 0 || j > 0 || carry) {
    int d = carry;
    if (i > 0) d += a[--i] - '0';
    if (j > 0) d += b[--j] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for magnitudes with a >= b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  size_t i = a.size(), j = b.size();
  while (i > 0) {
    int d = (a[--i] - '0') - borrow - (j > 0 ? b[--j] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Builds and renders a computed result, checking the limits.
Result<std::string, NumericFailure> finish(bool negative, std::string_view ascii, uint32_t scale) {
  if (scale > Numeric::kMaxScale) return fail(NumericFailure::Overflow);
  auto n = Numeric::from_digits(negative, ascii, scale);
  if (!n) return fail(NumericFailure::Overflow);
  return n->fmt_display(scale);
}

Result<std::string, NumericFailure> add_signed(const Numeric& a, const Numeric& b) {
  const uint32_t s = std::max(a.scale, b.scale);
  auto da = a.scaled_digits(s);
  auto db = b.scaled_digits(s);
  if (!da || !db) return fail(NumericFailure::Overflow);
  if (a.negative == b.negative) return finish(a.negative, add_magnitudes(*da, *db), s);
  const int c = compare_magnitude(*da, *db);
  if (c == 0) return finish(false, "0", s);
  if (c > 0) return finish(a.negative, subtract_magnitudes(*da, *db), s);
  return finish(b.negative, subtract_magnitudes(*db, *da), s);
}

// Division scale groups: the value's weight in base-10000 groups and the
// first group's value, both aligned to the decimal point.
struct GroupWeight {
  int64_t weight = 0;
  int64_t first = 0;
};

GroupWeight group_weight(const Numeric& n) {
  if (n.is_zero()) return {};
  const int64_t pm1 = n.point - 1;
  const int64_t weight = pm1 >= 0 ? pm1 / 4 : -((-pm1 + 3) / 4);
  const int64_t len = ((pm1 % 4) + 4) % 4 + 1;
  int64_t first = 0;
  for (int64_t i = 0; i < len; ++i) {
    first = first * 10 + (i < static_cast<int64_t>(n.digits.size()) ? n.digits[i] - '0' : 0);
  }
  return {weight, first};
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Numeric> Numeric::make(bool negative, std::string_view ascii_digits, int64_t point, uint32_t scale) {
  size_t skip = 0;
  while (skip < ascii_digits.size() && ascii_digits[skip] == '0') ++skip;
  Numeric n;
  n.scale = scale;
  if (skip == ascii_digits.size()) return n;
  n.digits.assign(ascii_digits.substr(skip));
  n.point = point - static_cast<int64_t>(skip);
  n.negative = negative;
  if (n.point > kMaxPoint) return std::nullopt;
  return n;
}

std::optional<Numeric> Numeric::from_digits(bool negative, std::string_view ascii_digits, uint32_t scale) {
  return make(negative, ascii_digits, static_cast<int64_t>(ascii_digits.size()) - scale, scale);
}

std::optional<Numeric> Numeric::parse(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && radix_of_prefix(s[1]) != 0) return parse_radix(negative, s.substr(2), radix_of_prefix(s[1]));

  std::string digits;
  size_t i = 0;
  const size_t int_count = decimal_run(s, i, digits);
  if (i < s.size() && s[i] == '_') return std::nullopt;
  size_t frac_count = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i < s.size() && s[i] == '_') return std::nullopt;
    frac_count = decimal_run(s, i, digits);
    if (i < s.size() && s[i] == '_') return std::nullopt;
  }
  if (int_count + frac_count == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::string exp_digits;
    if (decimal_run(s, i, exp_digits) == 0) return std::nullopt;
    for (char c : exp_digits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent >= (int64_t{1} << 30)) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  const int64_t point = static_cast<int64_t>(int_count) + exponent;
  const int64_t scale = std::max<int64_t>(static_cast<int64_t>(frac_count) - exponent, 0);
  if (scale > kMaxScale) return std::nullopt;
  return make(negative, digits, point, static_cast<uint32_t>(scale));
}

std::string Numeric::fmt_display(int64_t s) const {
  if (is_zero()) return s <= 0 ? std::string("0") : "0." + std::string(static_cast<size_t>(s), '0');
  const int64_t len = static_cast<int64_t>(digits.size());
  const auto digit_at = [&](int64_t pos) { return pos >= 0 && pos < len ? digits[static_cast<size_t>(pos)] : '0'; };
  std::string out;
  if (negative) out.push_back('-');
  if (point < 1) {
    out.push_back('0');
  } else {
    out.reserve(static_cast<size_t>(point) + (s > 0 ? static_cast<size_t>(s) + 2 : 1));
    for (int64_t p = 0; p < point; ++p) out.push_back(digit_at(p));
  }
  if (s > 0) {
    out.push_back('.');
    for (int64_t k = 0; k < s; ++k) out.push_back(digit_at(point + k));
  }
  return out;
}

void Numeric::round_to_scale(int64_t s) {
  if (is_zero()) {
    negative = false;
    return;
  }
  const int64_t keep = point + s;
  if (keep >= static_cast<int64_t>(digits.size())) return;
  if (keep < 0) {
    digits.assign(1, '0');
    point = 0;
    negative = false;
    return;
  }
  const bool round_up = digits[static_cast<size_t>(keep)] >= '5';
  digits.resize(static_cast<size_t>(keep));
  if (round_up) {
    int64_t i = keep - 1;
    while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
    if (i >= 0) {
      ++digits[static_cast<size_t>(i)];
    } else {
      digits.insert(digits.begin(), '1');
      ++point;
    }
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.assign(1, '0');
    point = 0;
    negative = false;
  }
}

std::optional<std::string> Numeric::scaled_digits(uint32_t s) const {
  if (is_zero()) return std::string("0");
  const int64_t int_len = point + static_cast<int64_t>(s);
  const int64_t len = static_cast<int64_t>(digits.size());
  if (int_len < len) return std::nullopt;
  std::string out = digits;
  out.append(static_cast<size_t>(int_len - len), '0');
  return out;
}

std::string Numeric::integer_digits() const {
  if (is_zero() || point < 1) return "0";
  std::string out = digits.substr(0, static_cast<size_t>(std::min<int64_t>(point, static_cast<int64_t>(digits.size()))));
  if (point > static_cast<int64_t>(out.size())) out.append(static_cast<size_t>(point) - out.size(), '0');
  return out;
}

namespace {

// A number written as plain decimal digits with an optional sign and point
// ("-012.50", "7", ".5"), viewed in place: most numbers a path compares look
// like this, and comparing them needs no parse into digits.
struct PlainDecimal {
  bool negative = false;
  std::string_view integer;   // without leading zeros
  std::string_view fraction;  // without trailing zeros
  bool is_zero() const { return integer.empty() && fraction.empty(); }
};

// Short enough that every limit of the full parse holds.
constexpr size_t kMaxPlainDecimal = 4096;

std::optional<PlainDecimal> plain_decimal(std::string_view s) {
  if (s.empty() || s.size() > kMaxPlainDecimal) return std::nullopt;
  PlainDecimal d;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    d.negative = s[0] == '-';
    ++i;
  }
  const size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const size_t int_end = i;
  size_t frac_start = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  if (i != s.size() || (int_end == int_start && frac_end == frac_start)) return std::nullopt;
  d.integer = s.substr(int_start, int_end - int_start);
  d.integer.remove_prefix(std::min(d.integer.find_first_not_of('0'), d.integer.size()));
  d.fraction = s.substr(frac_start, frac_end - frac_start);
  const size_t last = d.fraction.find_last_not_of('0');
  d.fraction = last == std::string_view::npos ? std::string_view() : d.fraction.substr(0, last + 1);
  return d;
}

std::strong_ordering compare_plain(const PlainDecimal& a, const PlainDecimal& b) {
  if (a.is_zero() || b.is_zero()) {
    const auto sign = [](const PlainDecimal& d) { return d.is_zero() ? 0 : d.negative ? -1 : 1; };
    return sign(a) <=> sign(b);
  }
  if (a.negative != b.negative) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering mag = a.integer.size() <=> b.integer.size();
  if (mag == 0) mag = a.integer.compare(b.integer) <=> 0;
  if (mag == 0) mag = a.fraction.compare(b.fraction) <=> 0;
  return a.negative ? 0 <=> mag : mag;
}

}  // namespace

Result<std::strong_ordering, NumericFailure> Numeric::cmp(std::string_view ta, std::string_view tb) {
  if (const auto pa = plain_decimal(ta)) {
    if (const auto pb = plain_decimal(tb)) return compare_plain(*pa, *pb);
  }
  const Numeric a = DZ_TRY(parse_operand(ta));
  const Numeric b = DZ_TRY(parse_operand(tb));
  if (a.is_zero() && b.is_zero()) return std::strong_ordering::equal;
  if (a.is_zero()) return b.negative ? std::strong_ordering::greater : std::strong_ordering::less;
  if (b.is_zero()) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.negative != b.negative) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering mag = a.point <=> b.point;
  if (mag == 0) {
    const size_t n = std::max(a.digits.size(), b.digits.size());
    for (size_t i = 0; i < n && mag == 0; ++i) {
      const char x = i < a.digits.size() ? a.digits[i] : '0';
      const char y = i < b.digits.size() ? b.digits[i] : '0';
      mag = x <=> y;
    }
  }
  if (a.negative) return 0 <=> mag;
  return mag;
}

namespace {

// A plain decimal of at most 18 digits as its coefficient and scale
// ("-1.50" is -150 with scale 2): sums, differences and products of such
// numbers fit in 128 bits and need neither digit strings nor big integers.
struct SmallDecimal {
  int64_t coefficient = 0;
  uint32_t scale = 0;
};

std::optional<SmallDecimal> small_decimal(std::string_view s) {
  SmallDecimal d;
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    ++i;
  }
  int digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(s[i]) || ++digits > 18) return std::nullopt;
    d.coefficient = d.coefficient * 10 + (s[i] - '0');
    if (point) ++d.scale;
  }
  if (digits == 0) return std::nullopt;
  if (negative) d.coefficient = -d.coefficient;
  return d;
}

__int128 pow10_128(uint32_t n) {
  __int128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The canonical text of value / 10^scale: the shape fmt_display gives.
std::string small_result_text(__int128 value, uint32_t scale) {
  const bool negative = value < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  char buf[48];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0 || n <= scale);  // at least one digit before the point
  std::string out;
  out.reserve(n + 2);
  if (negative) out.push_back('-');
  for (size_t k = n; k-- > 0;) {
    out.push_back(buf[k]);
    if (k == scale && scale > 0) out.push_back('.');
  }
  return out;
}

std::optional<std::string> small_sum(std::string_view ta, std::string_view tb, bool subtract) {
  const auto a = small_decimal(ta);
  if (!a) return std::nullopt;
  const auto b = small_decimal(tb);
  if (!b) return std::nullopt;
  const uint32_t s = std::max(a->scale, b->scale);
  const __int128 x = a->coefficient * pow10_128(s - a->scale);
  const __int128 y = b->coefficient * pow10_128(s - b->scale);
  return small_result_text(subtract ? x - y : x + y, s);
}

}  // namespace

Result<std::string, NumericFailure> Numeric::add(std::string_view ta, std::string_view tb) {
  if (auto quick = small_sum(ta, tb, false)) return std::move(*quick);
  const Numeric a = DZ_TRY(parse_operand(ta));
  const Numeric b = DZ_TRY(parse_operand(tb));
  return add_signed(a, b);
}

Result<std::string, NumericFailure> Numeric::sub(std::string_view ta, std::string_view tb) {
  if (auto quick = small_sum(ta, tb, true)) return std::move(*quick);
  const Numeric a = DZ_TRY(parse_operand(ta));
  Numeric b = DZ_TRY(parse_operand(tb));
  if (!b.is_zero()) b.negative = !b.negative;
  return add_signed(a, b);
}

Result<std::string, NumericFailure> Numeric::mul(std::string_view ta, std::string_view tb) {
  if (const auto a = small_decimal(ta)) {
    if (const auto b = small_decimal(tb)) {
      return small_result_text(static_cast<__int128>(a->coefficient) * b->coefficient, a->scale + b->scale);
    }
  }
  const Numeric a = DZ_TRY(parse_operand(ta));
  const Numeric b = DZ_TRY(parse_operand(tb));
  const uint64_t s = uint64_t{a.scale} + b.scale;
  if (s > UINT32_MAX) return fail(NumericFailure::Overflow);
  auto da = a.scaled_digits(a.scale);
  auto db = b.scaled_digits(b.scale);
  if (!da || !db) return fail(NumericFailure::Overflow);
  BigUnsigned x(*da), y(*db), p;
  p.mul(x, y);
  const std::string product = p.decimal();
  const bool negative = a.negative != b.negative;
  if (s < kMaxScale + 1) return finish(negative, product, static_cast<uint32_t>(s));
  // Too many fraction digits: round to the largest scale instead of failing.
  auto n = Numeric::make(negative, product, static_cast<int64_t>(product.size()) - static_cast<int64_t>(s), kMaxScale);
  if (!n) return fail(NumericFailure::Overflow);
  n->round_to_scale(kMaxScale);
  if (!n->is_zero() && n->point > kMaxPoint) return fail(NumericFailure::Overflow);
  return n->fmt_display(kMaxScale);
}

Result<std::string, NumericFailure> Numeric::div(std::string_view ta, std::string_view tb) {
  // A zero divisor is reported before anything else about the operands.
  const auto b_opt = Numeric::parse(tb);
  if (b_opt && b_opt->is_zero()) return fail(NumericFailure::DivisionByZero);
  const Numeric a = DZ_TRY(parse_operand(ta));
  if (!b_opt) return fail(NumericFailure::Overflow);
  const Numeric& b = *b_opt;
  const GroupWeight wa = group_weight(a), wb = group_weight(b);
  int64_t qweight = wa.weight - wb.weight;
  if (wa.first <= wb.first) --qweight;
  int64_t rscale = 16 - 4 * qweight;
  rscale = std::max<int64_t>({rscale, a.scale, b.scale, 0});
  rscale = std::min<int64_t>(rscale, kMaxScale);
  auto da = a.scaled_digits(a.scale);
  auto db = b.scaled_digits(b.scale);
  if (!da || !db) return fail(NumericFailure::Overflow);
  const int64_t k = rscale + static_cast<int64_t>(b.scale) - static_cast<int64_t>(a.scale);
  if (k > 0 && !a.is_zero()) da->append(static_cast<size_t>(k), '0');
  if (k < 0) db->append(static_cast<size_t>(-k), '0');
  BigUnsigned x(*da), y(*db), q, r, r2;
  q.divmod(x, y, r);
  r2.twice(r);
  if (r2.compare(y) >= 0) q.add_one();
  return finish(a.negative != b.negative, q.decimal(), static_cast<uint32_t>(rscale));
}

Result<std::string, NumericFailure> Numeric::rem(std::string_view ta, std::string_view tb) {
  const auto b_opt = Numeric::parse(tb);
  if (b_opt && b_opt->is_zero()) return fail(NumericFailure::DivisionByZero);
  const Numeric a = DZ_TRY(parse_operand(ta));
  if (!b_opt) return fail(NumericFailure::Overflow);
  const Numeric& b = *b_opt;
  const uint32_t s = std::max(a.scale, b.scale);
  auto da = a.scaled_digits(s);
  auto db = b.scaled_digits(s);
  if (!da || !db) return fail(NumericFailure::Overflow);
  BigUnsigned x(*da), y(*db), r;
  r.mod(x, y);
  return finish(a.negative, r.decimal(), s);
}

Result<std::string, NumericFailure> Numeric::neg(std::string_view ta) {
  Numeric a = DZ_TRY(parse_operand(ta));
  if (!a.is_zero()) a.negative = !a.negative;
  return a.canonical();
}

Result<std::string, NumericFailure> Numeric::abs(std::string_view ta) {
  Numeric a = DZ_TRY(parse_operand(ta));
  a.negative = false;
  return a.canonical();
}

Result<std::string, NumericFailure> numeric_ceiling_floor_text(std::string_view text, bool ceiling) {
  const Numeric a = DZ_TRY(parse_operand(text));
  bool fraction = false;
  for (int64_t i = std::max<int64_t>(a.point, 0); i < static_cast<int64_t>(a.digits.size()); ++i) {
    if (a.digits[static_cast<size_t>(i)] != '0') fraction = true;
  }
  std::string magnitude = a.integer_digits();
  if (fraction && (ceiling != a.negative)) magnitude = add_magnitudes(magnitude, "1");
  return finish(a.negative, magnitude, 0);
}

std::optional<std::string> Numeric::decimal_text(std::string_view text, int32_t precision, int32_t scale) {
  if (precision < 1 || precision > 1000 || scale < -1000 || scale > 1000) return std::nullopt;
  auto n = Numeric::parse(text);
  if (!n) return std::nullopt;
  n->round_to_scale(scale);
  if (!n->is_zero() && n->point > static_cast<int64_t>(precision) - scale) return std::nullopt;
  return n->fmt_display(scale);
}

std::optional<int64_t> Numeric::to_int64_rounded(std::string_view text) {
  auto n = Numeric::parse(text);
  if (!n) return std::nullopt;
  n->round_to_scale(0);
  return parse_int_within(n->fmt_display(0), uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1);
}

std::optional<PrefixedInteger> parse_prefixed_integer(std::string_view text, uint64_t max_positive,
                                                      uint64_t max_negative) {
  std::string_view s = trim_ascii_space(text);
  if (s.empty()) return std::nullopt;
  PrefixedInteger out;
  if (s[0] == '+' || s[0] == '-') {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && radix_of_prefix(s[1]) != 0) {
    radix = radix_of_prefix(s[1]);
    s.remove_prefix(2);
  }
  auto run = radix_digit_run(s, radix);
  if (!run) return std::nullopt;
  const uint64_t limit = out.negative ? max_negative : max_positive;
  for (char c : *run) {
    const uint64_t d = static_cast<uint64_t>(radix_digit_value(c));
    if (out.magnitude > (limit - d) / static_cast<uint64_t>(radix) ||
        out.magnitude * static_cast<uint64_t>(radix) + d > limit) {
      out.magnitude = limit;
      out.overflow = true;
      return out;
    }
    out.magnitude = out.magnitude * static_cast<uint64_t>(radix) + d;
  }
  return out;
}

std::optional<int64_t> parse_int_within(std::string_view text, uint64_t max_positive, uint64_t max_negative) {
  auto p = parse_prefixed_integer(text, max_positive, max_negative);
  if (!p || p->overflow) return std::nullopt;
  if (p->negative) return static_cast<int64_t>(0 - p->magnitude);
  return static_cast<int64_t>(p->magnitude);
}

namespace {

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool is_decimal_float(std::string_view s, std::string_view& mantissa) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t mant_start = i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  mantissa = s.substr(mant_start, i - mant_start);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool is_hex_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i + 1 >= s.size() || s[i] != '0' || (s[i + 1] != 'x' && s[i + 1] != 'X')) return false;
  i += 2;
  size_t digits = 0;
  while (i < s.size() && radix_digit_value(s[i]) < 16) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && radix_digit_value(s[i]) < 16) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'p' || s[i] == 'P')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_double_text(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view mantissa;
  const bool decimal = is_decimal_float(s, mantissa);
  if (!decimal && !is_hex_float(s)) return std::nullopt;
  const std::string owned(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size() || !std::isfinite(v)) return std::nullopt;
  // A decimal mantissa that is not zero must not underflow to zero; the
  // hexadecimal form is rounded like any other value.
  if (v == 0.0 && decimal) {
    bool zero_seen = false;
    for (char c : mantissa) {
      if (c == '0') zero_seen = true;
      else if (c != '.') return std::nullopt;
    }
    if (!zero_seen) return std::nullopt;
  }
  return v;
}

}  // namespace dz::jsonpath
