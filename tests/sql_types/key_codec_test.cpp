#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sql/encoding/key_codec.hpp"
#include "sql_types/value_testing.hpp"

namespace dz::sql {
namespace {

using testing::identical;
using testing::RandomValues;
using Bytes = std::vector<uint8_t>;

Bytes enc(const Value& v) {
  Bytes out;
  encode_key_value(out, v);
  return out;
}

int memcmp_order(const Bytes& a, const Bytes& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

TEST(KeyCodec, WorkedExamples) {
  struct Case {
    Value v;
    Bytes bytes;
  };
  const float one = 1.0f;
  const std::vector<Case> cases = {
      {Value(), {0x00}},
      {Value::integer(0), {0x04, 0x80}},
      {Value::integer(1), {0x04, 0x81, 0x01}},
      {Value::integer(255), {0x04, 0x81, 0xFF}},
      {Value::integer(256), {0x04, 0x82, 0x01, 0x00}},
      {Value::integer(-1), {0x04, 0x7F, 0xFE}},
      {Value::integer(-255), {0x04, 0x7F, 0x00}},
      {Value::integer(-256), {0x04, 0x7E, 0xFE, 0xFF}},
      {Value::integer(std::numeric_limits<int64_t>::max()), {0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::integer(std::numeric_limits<int64_t>::min()), {0x04, 0x78, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::date(0), {0x07, 0x80}},
      {Value::text(std::string("a\0b", 3)), {0x02, 0x61, 0x00, 0xFF, 0x62, 0x00}},
      {Value::text(""), {0x02, 0x00}},
      {Value::boolean(true), {0x03, 0x01}},
      {Value::real(1.0), {0x05, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Value::real(-1.0), {0x05, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::real(0.0), {0x05, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Value::real(-0.0), {0x05, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Value::interval(1, 2, 3),
       {0x09, 0x80, 0, 0, 0x01, 0x80, 0, 0, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0x03}},
      {Value::array({Value::integer(1), Value()}), {0x0E, 0x04, 0x81, 0x01, 0x00, 0xFF, 0x00}},
      {Value::vector(std::span<const float>(&one, 1)), {0x0F, 0x01, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x80, 0x3F, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.v), c.bytes) << c.v.data_type().display();
    auto d = decode_key_value(c.bytes);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->used, c.bytes.size());
    EXPECT_TRUE(identical(d->value, c.v)) << c.v.data_type().display();
  }
}

TEST(KeyCodec, DecodeErrors) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, "invalid value: empty key data"},
      {{0x10}, "invalid value: unknown key tag: 16"},
      {{0x03}, "invalid value: truncated boolean"},
      {{0x05, 1, 2, 3, 4, 5, 6, 7}, "invalid value: truncated real"},
      {{0x09, 1, 2, 3}, "invalid value: truncated interval"},
      {{0x04}, "invalid value: truncated integer"},
      {{0x04, 0x89}, "invalid value: invalid integer width"},
      {{0x04, 0x77}, "invalid value: invalid integer width"},
      {{0x04, 0x82, 0x01}, "invalid value: truncated positive integer"},
      {{0x04, 0x7E, 0xFE}, "invalid value: truncated negative integer"},
      {{0x04, 0x78, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "invalid value: negative integer out of range"},
      {{0x04, 0x88, 0x80, 0, 0, 0, 0, 0, 0, 0}, "invalid value: positive integer out of range"},
      {{0x02, 0x61}, "invalid value: unterminated null-escaped string"},
      {{0x02, 0x61, 0x00, 0xFF}, "invalid value: unterminated null-escaped string"},
      {{0x02, 0xFF, 0x00}, "invalid value: invalid UTF-8 in key"},
      {{0x0A, 0xC0, 0x80, 0x00}, "invalid value: invalid UTF-8 in JSON key"},
      {{0x0F, 0x01, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00}, "invalid value: truncated vector key"},
      {{0x0F, 0x01, 0x00}, "invalid value: truncated vector key"},
      {{0x0E, 0x04, 0x82, 0x01, 0x00}, "invalid value: truncated positive integer"},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy lets the address sanitizer catch any read past it.
    auto heap = std::make_unique<uint8_t[]>(c.bytes.size() + 1);
    if (!c.bytes.empty()) std::memcpy(heap.get(), c.bytes.data(), c.bytes.size());
    auto d = decode_key_value(std::span<const uint8_t>(heap.get(), c.bytes.size()));
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().display(), c.error);
  }
  auto one = decode_key_value(Bytes{0x04, 0x82, 0x00, 0x01});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value.as_integer(), 1);
  EXPECT_EQ(one->used, 4u);
}

TEST(KeyCodec, DateClampsAndCompositeKeysDecodeInOrder) {
  Bytes big;
  encode_key_integer(big, 0x07, int64_t{1} << 40);
  EXPECT_EQ(decode_key_value(big)->value.as_date(), std::numeric_limits<int32_t>::max());
  Bytes small;
  encode_key_integer(small, 0x07, -(int64_t{1} << 40));
  EXPECT_EQ(decode_key_value(small)->value.as_date(), std::numeric_limits<int32_t>::min());

  // An index value followed by its row key: asking for one value ignores the rest.
  Bytes key = encode_key(std::vector<Value>{Value::text("k"), Value::integer(7)});
  auto one = decode_key(key, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].as_text(), "k");
  auto both = decode_key(key, 2);
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[1].as_integer(), 7);
  EXPECT_FALSE(decode_key(key, 3));
}

TEST(KeyCodec, SmallOrdersFromTheFormat) {
  auto ordered = [](const std::vector<Value>& vs) {
    for (size_t i = 1; i < vs.size(); ++i) EXPECT_LT(memcmp_order(enc(vs[i - 1]), enc(vs[i])), 0) << i;
  };
  ordered({Value::integer(-256), Value::integer(-255), Value::integer(-1), Value::integer(0), Value::integer(1),
           Value::integer(255), Value::integer(256)});
  ordered({Value::real(-INFINITY), Value::real(-1.0), Value::real(-0.0), Value::real(0.0), Value::real(1.0),
           Value::real(INFINITY), Value::real(NAN)});
  ordered({Value::text("a"), Value::text(std::string("a\0", 2)), Value::text("ab")});
  // Tag order: every INTEGER before every REAL.
  ordered({Value(), Value::blob({}), Value::text("z"), Value::boolean(true),
           Value::integer(std::numeric_limits<int64_t>::max()), Value::real(-INFINITY)});
}

// Randomized: bit-exact round trips of every kind using all bytes; bytewise
// order equal to cmp_full for same-kind pairs; no decode reads past a prefix.
TEST(KeyCodec, RandomRoundTripAndOrder) {
  RandomValues rnd(0x5eed'0001);
  size_t checked_pairs = 0;
  for (int iter = 0; iter < 120000; ++iter) {
    Value v = rnd.any();
    Bytes e = enc(v);
    auto heap = std::make_unique<uint8_t[]>(e.size());
    std::memcpy(heap.get(), e.data(), e.size());
    auto d = decode_key_value(std::span<const uint8_t>(heap.get(), e.size()));
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->used, e.size());
    ASSERT_TRUE(identical(d->value, v)) << v.data_type().display();

    // Proper prefixes never read past their end; unescaped kinds must fail.
    if (iter % 8 == 0) {
      bool escaped_kind = !(v.is(ValueKind::Null) || v.is(ValueKind::Integer) || v.is(ValueKind::Real) ||
                            v.is(ValueKind::Boolean) || v.is(ValueKind::Time) || v.is(ValueKind::Date) ||
                            v.is(ValueKind::Timestamp) || v.is(ValueKind::Interval));
      for (size_t len = 0; len < e.size(); ++len) {
        auto p = std::make_unique<uint8_t[]>(len + 1);
        if (len != 0) std::memcpy(p.get(), e.data(), len);
        auto r = decode_key_value(std::span<const uint8_t>(p.get(), len));
        if (!escaped_kind) {
          ASSERT_FALSE(r) << v.data_type().display() << " prefix " << len;
        } else if (r) {
          ASSERT_LE(r->used, len);
        }
      }
    }

    // Same-kind order against cmp_full (REAL and VECTOR keys follow the bit
    // order instead; arrays pair up elements of one kind per array pair).
    ValueKind k = v.kind();
    if (k == ValueKind::Real || k == ValueKind::Vector) continue;
    Value w;
    if (k == ValueKind::Array) {
      static const ValueKind kElemKinds[] = {ValueKind::Integer, ValueKind::Text, ValueKind::Boolean,
                                             ValueKind::Interval, ValueKind::Blob};
      ValueKind ek = kElemKinds[rnd.below(std::size(kElemKinds))];
      auto make = [&] {
        std::vector<Value> elems(rnd.below(4));
        for (auto& x : elems) x = rnd.below(5) == 0 ? Value() : rnd.of_kind(ek);
        return Value::array(std::move(elems));
      };
      v = make();
      w = make();
    } else {
      w = rnd.of_kind(k);
    }
    int expect = static_cast<int>(v.cmp_full(w));
    ASSERT_EQ(memcmp_order(enc(v), enc(w)), expect) << v.data_type().display();
    ++checked_pairs;
  }
  EXPECT_GT(checked_pairs, 80000u);
}

TEST(KeyCodec, RandomCompositeKeys) {
  RandomValues rnd(0x5eed'0002);
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<Value> vs(1 + rnd.below(4));
    for (auto& v : vs) v = rnd.any();
    Bytes key = encode_key(vs);
    auto heap = std::make_unique<uint8_t[]>(key.size());
    std::memcpy(heap.get(), key.data(), key.size());
    auto d = decode_key(std::span<const uint8_t>(heap.get(), key.size()), vs.size());
    ASSERT_TRUE(d) << d.error().display();
    for (size_t i = 0; i < vs.size(); ++i) ASSERT_TRUE(identical((*d)[i], vs[i]));
  }
}

}  // namespace
}  // namespace dz::sql
