#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "sql/types/value_hash.hpp"
#include "sql/types/value_order.hpp"
#include "sql_types/value_testing.hpp"

namespace dz::sql {
namespace {

using testing::RandomValues;

Value bytes_value(ValueKind k, std::string_view s) { return Value::of_bytes(k, s.data(), s.size()); }

TEST(ValueOrder, CrossKindChain) {
  const float f = 1.0f;
  const std::vector<Value> chain = {
      Value(),
      Value::boolean(false),
      Value::boolean(true),
      Value::integer(-5),
      Value::real(2.5),
      Value::integer(3),
      Value::time(0),
      Value::date(0),
      Value::timestamp(0),
      Value::interval(0, 0, 0),
      Value::json("{}"),
      bytes_value(ValueKind::Jsonb, "x"),
      bytes_value(ValueKind::TsVector, "x"),
      bytes_value(ValueKind::TsQuery, "x"),
      Value::array({}),
      Value::vector(std::span<const float>(&f, 1)),
      Value::text("a"),
      Value::blob({}),
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      Ordering want = compare_scalar(i, j);
      EXPECT_EQ(chain[i].cmp_full(chain[j]), want) << i << " vs " << j;
      EXPECT_EQ(chain[i].cmp(chain[j]), want) << i << " vs " << j;
    }
  }
}

TEST(ValueOrder, IntervalsByLengthOnlyUnderCmp) {
  Value month = Value::interval(1, 0, 0), days30 = Value::interval(0, 30, 0);
  EXPECT_EQ(month.cmp(days30), Ordering::Equal);
  EXPECT_EQ(month.cmp_full(days30), Ordering::Greater);
  EXPECT_EQ(normalize_interval(month.as_interval()), (Interval{0, 0, 2592000000000}));
  EXPECT_EQ(normalize_interval(days30.as_interval()), (Interval{0, 0, 2592000000000}));
  Value a1 = Value::array({month}), a2 = Value::array({days30});
  EXPECT_EQ(a1.cmp(a2), Ordering::Equal);
  EXPECT_EQ(a1.cmp_full(a2), Ordering::Greater);
  const Interval max{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
                     std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(normalize_interval(max), max);
  EXPECT_EQ(collate_value(Collation::IntervalLength, month).as_interval(), (Interval{0, 0, 2592000000000}));
}

// Normalised forms keep the exact length, fit their fields, and are equal
// exactly when cmp finds the intervals equal.
TEST(ValueOrder, RandomIntervalNormalisation) {
  RandomValues rnd(0x5eed'0004);
  for (int i = 0; i < 50000; ++i) {
    Interval a = rnd.interval();
    Interval n = normalize_interval(a);
    ASSERT_EQ(interval_length_micros(n), interval_length_micros(a));
    ASSERT_EQ(normalize_interval(n), n);
    // Either an unrelated interval or the same length with a month moved into days.
    Interval b = rnd.interval();
    if (rnd.coin() && a.months > std::numeric_limits<int32_t>::min() &&
        a.days <= std::numeric_limits<int32_t>::max() - 30) {
      b = Interval{a.months - 1, a.days + 30, a.micros};
    }
    bool same = Value::interval(a).cmp(Value::interval(b)) == Ordering::Equal;
    ASSERT_EQ(same, normalize_interval(b) == n);
  }
}

TEST(ValueOrder, NumbersAndNaN) {
  auto eq_and_hash = [](const Value& a, const Value& b) {
    EXPECT_EQ(a.cmp(b), Ordering::Equal);
    EXPECT_EQ(a.cmp_full(b), Ordering::Equal);
    EXPECT_EQ(a.hash64(), b.hash64());
  };
  eq_and_hash(Value::integer(1), Value::real(1.0));
  eq_and_hash(Value::real(0.0), Value::real(-0.0));
  const double nan1 = std::bit_cast<double>(0x7FF8000000000001ULL);
  const double nan2 = std::bit_cast<double>(0xFFF0000000000123ULL);
  eq_and_hash(Value::real(nan1), Value::real(nan2));
  EXPECT_EQ(Value::real(nan1).cmp(Value::real(1.7976931348623157e308)), Ordering::Greater);
  EXPECT_EQ(Value::real(nan1).cmp_full(Value::real(INFINITY)), Ordering::Greater);
  EXPECT_EQ(Value::real(nan1).cmp(Value::integer(std::numeric_limits<int64_t>::max())), Ordering::Greater);
  EXPECT_EQ(Value::integer(std::numeric_limits<int64_t>::max()).cmp_full(Value::real(nan2)), Ordering::Less);
  EXPECT_FALSE(compare_numeric(Value::real(nan1), Value::integer(1)));
  EXPECT_FALSE(compare_numeric(Value::text("1"), Value::integer(1)));
  EXPECT_EQ(compare_numeric(Value::integer(2), Value::real(1.5)), Ordering::Greater);
  EXPECT_EQ(Value::integer(-5).cmp(Value::real(-4.5)), Ordering::Less);
}

TEST(ValueOrder, ArraysVectorsAndLists) {
  auto arr = [](std::initializer_list<int64_t> xs) {
    std::vector<Value> v;
    for (auto x : xs) v.push_back(Value::integer(x));
    return Value::array(std::move(v));
  };
  for (auto cmp : {&Value::cmp, &Value::cmp_full}) {
    EXPECT_EQ((arr({1, 2}).*cmp)(arr({1, 2, 0})), Ordering::Less);
    EXPECT_EQ((arr({1, 2, 0}).*cmp)(arr({1, 3})), Ordering::Less);
  }
  const float nine = 9.0f, zeros[2] = {0.0f, 0.0f};
  EXPECT_EQ(Value::vector(std::span<const float>(&nine, 1)).cmp(Value::vector(zeros)), Ordering::Less);
  const float mz = -0.0f, pz = 0.0f;
  EXPECT_EQ(Value::vector(std::span<const float>(&mz, 1)).cmp(Value::vector(std::span<const float>(&pz, 1))),
            Ordering::Less);
  const std::vector<Value> a = {Value::integer(1), Value::text("b")}, b = {Value::real(1.0), Value::text("c")};
  EXPECT_EQ(compare_value_lists(a, b), Ordering::Less);
  EXPECT_EQ(compare_value_lists(std::span(a).first(1), b), Ordering::Less);
}

TEST(Collations, FixedCases) {
  using C = Collation;
  EXPECT_EQ(compare_text_collated(C::NoCase, "ABC", "abc"), Ordering::Equal);
  EXPECT_NE(compare_text_collated(C::NoCase, "\xC3\x89", "\xC3\xA9"), Ordering::Equal);  // É vs é
  EXPECT_EQ(compare_text_collated(C::NoCase, "abc", "abD"), Ordering::Less);
  EXPECT_EQ(compare_text_collated(C::NoCase, "_", "a"), Ordering::Less);
  EXPECT_EQ(compare_text_collated(C::NoCase, "_", "A"), Ordering::Less);
  EXPECT_EQ(compare_text_collated(C::Binary, "_", "Z"), Ordering::Greater);
  EXPECT_EQ(compare_text_collated(C::Rtrim, "a  ", "a"), Ordering::Equal);
  EXPECT_EQ(compare_text_collated(C::Rtrim, "a\t", "a"), Ordering::Greater);
  EXPECT_EQ(compare_text_collated(C::Binary, "ABC", "abc"), Ordering::Less);
  EXPECT_EQ(compare_text_collated(C::IntervalLength, "b", "a"), Ordering::Greater);
  EXPECT_EQ(collate_text(C::NoCase, "Hello, WORLD \xC3\x89Z"), "hello, world \xC3\x89z");
  EXPECT_EQ(collate_text(C::Rtrim, "a \t  "), "a \t");
  EXPECT_EQ(collate_value(C::NoCase, Value::text("AbC")).as_text(), "abc");
  EXPECT_EQ(collate_value(C::NoCase, Value::json("\"A\"")).as_text(), "\"A\"");  // JSON untouched
}

// For random texts, collating then comparing bytes orders as the collated
// comparison does, for every collation.
TEST(Collations, CollateTextAgreesWithComparison) {
  RandomValues rnd(0x5eed'0005);
  for (int i = 0; i < 30000; ++i) {
    std::string a = rnd.bytes(40, true), b = rnd.coin() ? rnd.bytes(40, true) : a + " ";
    if (rnd.coin()) {
      for (char& c : b)
        if (c >= 'a' && c <= 'z' && rnd.coin()) c = static_cast<char>(c - 32);
    }
    for (Collation c : {Collation::Binary, Collation::NoCase, Collation::Rtrim, Collation::IntervalLength}) {
      ASSERT_EQ(compare_bytes(collate_text(c, a), collate_text(c, b)), compare_text_collated(c, a, b))
          << static_cast<int>(c) << " '" << a << "' '" << b << "'";
    }
  }
}

// Values that cmp_full finds equal hash alike (random values of every kind).
TEST(ValueHash, EqualValuesHashAlike) {
  RandomValues rnd(0x5eed'0006);
  size_t equal_pairs = 0;
  for (int i = 0; i < 100000; ++i) {
    Value a = rnd.any();
    Value b = rnd.below(3) == 0 ? a : rnd.of_kind(a.kind());
    if (a.is(ValueKind::Integer) && rnd.coin()) b = Value::real(static_cast<double>(a.as_integer()));
    if (a.cmp_full(b) == Ordering::Equal) {
      ++equal_pairs;
      ASSERT_EQ(a.hash64(), b.hash64()) << a.data_type().display();
    }
  }
  EXPECT_GT(equal_pairs, 30000u);
  std::unordered_set<Value, ValueHash, ValueEqual> set;
  set.insert(Value::integer(1));
  set.insert(Value::real(1.0));
  set.insert(Value::text("1"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(Value::text("ab").hash64(), Value::json("ab").hash64());
}

}  // namespace
}  // namespace dz::sql
