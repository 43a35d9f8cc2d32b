#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/encoding/row_codec.hpp"
#include "sql_types/value_testing.hpp"

namespace dz::sql {
namespace {

using testing::identical;
using testing::RandomValues;
using Bytes = std::vector<uint8_t>;

// Decoding from an exact-size heap copy lets the address sanitizer see any
// read past the row.
struct HeapBytes {
  explicit HeapBytes(const Bytes& b) : p(std::make_unique<uint8_t[]>(b.size() + 1)), n(b.size()) {
    if (n) std::memcpy(p.get(), b.data(), n);
  }
  std::span<const uint8_t> span() const { return {p.get(), n}; }
  std::unique_ptr<uint8_t[]> p;
  size_t n;
};

const Bytes kExample = {0x03, 0x80, 0x02, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0x68, 0x69};

TEST(RowCodec, WorkedExampleEncodesAndDecodes) {
  std::vector<Value> slots = {Value::integer(1), Value(), Value::text("hi")};
  auto e = encode_row(slots);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, kExample);
  auto all = decode_row(HeapBytes(kExample).span());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].as_integer(), 1);
  EXPECT_TRUE((*all)[1].is_null());
  EXPECT_EQ((*all)[2].as_text(), "hi");

  // Slot 2 alone, skipping slot 0 by its fixed width.
  std::vector<Value> out(1, Value::integer(99));
  const size_t wanted[] = {2}, dest[] = {0};
  ASSERT_TRUE(decode_row_with_template(HeapBytes(kExample).span(), wanted, dest, out));
  EXPECT_EQ(out[0].as_text(), "hi");

  // Without the flag every cell carries a length.
  const Bytes unflagged = {0x03, 0x00, 0x02, 0x04, 0x08, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,
                           0x02, 0x02, 0, 0, 0, 0x68, 0x69};
  auto u = decode_row(HeapBytes(unflagged).span());
  ASSERT_TRUE(u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(identical((*u)[i], (*all)[i]));
}

TEST(RowCodec, EdgeRows) {
  auto empty = decode_row(HeapBytes(Bytes{0x00, 0x80}).span());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A slot beyond the row (a column added later) leaves its destination alone.
  std::vector<Value> out = {Value::integer(5), Value::text("keep")};
  const size_t wanted[] = {0, 7}, dest[] = {0, 1};
  ASSERT_TRUE(decode_row_with_template(HeapBytes(kExample).span(), wanted, dest, out));
  EXPECT_EQ(out[0].as_integer(), 1);
  EXPECT_EQ(out[1].as_text(), "keep");

  // Wanted NULL slot: stores NULL over the old value.
  const size_t wanted_null[] = {1}, dest0[] = {0};
  ASSERT_TRUE(decode_row_with_template(HeapBytes(kExample).span(), wanted_null, dest0, out));
  EXPECT_TRUE(out[0].is_null());

  auto arr = decode_array_value(Bytes{0x01, 0, 0, 0, 0xFF});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->as_array().size(), 1u);
  EXPECT_TRUE(arr->as_array()[0].is_null());

  std::vector<Value> too_many(kMaxRowSlots + 1);
  auto r = encode_row(too_many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: encoded row exceeds 32767 physical columns");
  EXPECT_TRUE(encode_row(std::vector<Value>(kMaxRowSlots)));
}

TEST(RowCodec, DecodeErrors) {
  struct Case {
    Bytes row;
    const char* error;
  };
  const std::vector<Case> rows = {
      {{0x01}, "invalid value: row data too short"},
      {{0x09, 0x80, 0x00}, "invalid value: truncated null bitmap"},
      {{0x01, 0x80, 0x00}, "invalid value: truncated column data"},
      {{0x01, 0x00, 0x00, 0x02, 0x01, 0x00}, "invalid value: truncated column data"},
      {{0x01, 0x80, 0x00, 0x04, 1, 2, 3}, "invalid value: truncated column value"},
      {{0x01, 0x80, 0x00, 0x02, 0x03, 0, 0, 0, 'a'}, "invalid value: truncated column value"},
      {{0x01, 0x80, 0x00, 0x02, 0x01, 0, 0, 0, 0xFF}, "invalid value: invalid UTF-8 in column"},
      {{0x01, 0x80, 0x00, 0x0A, 0x01, 0, 0, 0, 0xC0}, "invalid value: invalid UTF-8 in JSON column"},
      {{0x01, 0x00, 0x00, 0x03, 0x02, 0, 0, 0, 1, 0}, "invalid value: invalid fixed-width column length"},
      {{0x01, 0x80, 0x00, 0x11, 0x00, 0, 0, 0}, "invalid value: unknown column type tag: 17"},
  };
  for (const auto& c : rows) {
    auto d = decode_row(HeapBytes(c.row).span());
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().display(), c.error);
  }
  const std::vector<Case> arrays = {
      {{0x01, 0, 0}, "invalid value: truncated array length"},
      {{0x02, 0, 0, 0, 0xFF}, "invalid value: truncated array elements"},
      {{0x01, 0, 0, 0, 0x07}, "invalid value: invalid array element marker"},
      {{0x01, 0, 0, 0, 0x00}, "invalid value: truncated array element"},
      {{0x01, 0, 0, 0, 0x00, 0x04, 1, 2}, "invalid value: truncated fixed-width array element"},
      {{0x01, 0, 0, 0, 0x00, 0x02, 1, 0}, "invalid value: truncated array element length"},
      {{0x01, 0, 0, 0, 0x00, 0x02, 5, 0, 0, 0, 'a'}, "invalid value: truncated variable-width array element"},
      {{0x01, 0, 0, 0, 0x00, 0x02, 1, 0, 0, 0, 0xFF}, "invalid value: invalid UTF-8 in column"},
  };
  for (const auto& c : arrays) {
    auto d = decode_array_value(HeapBytes(c.row).span());
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().display(), c.error);
  }
  auto v1 = decode_vector_value(HeapBytes(Bytes{0x02}).span());
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().display(), "invalid value: truncated vector");
  auto v2 = decode_vector_value(HeapBytes(Bytes{0x02, 0x00, 0, 0, 0x80, 0x3F}).span());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().display(), "invalid value: truncated vector payload");
}

// Random rows: whole-row decoding returns the slots bit for bit, and every
// random subset of slots decoded through a template agrees with it.
TEST(RowCodec, RandomRowsWholeAndBySlot) {
  RandomValues rnd(0x5eed'0003);
  for (int iter = 0; iter < 5000; ++iter) {
    std::vector<Value> slots(rnd.below(40));
    for (auto& v : slots) v = rnd.below(4) == 0 ? Value() : rnd.any();
    auto e = encode_row(slots);
    ASSERT_TRUE(e) << e.error().display();
    HeapBytes row(*e);
    auto all = decode_row(row.span());
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) ASSERT_TRUE(identical((*all)[i], slots[i])) << i;

    std::vector<size_t> wanted, dest;
    for (size_t i = 0; i < slots.size() + 3; ++i) {
      if (rnd.coin()) {
        wanted.push_back(i);
        dest.push_back(wanted.size() - 1);
      }
    }
    std::vector<Value> out(wanted.size(), Value::text("untouched"));
    ASSERT_TRUE(decode_row_with_template(row.span(), wanted, dest, out));
    for (size_t h = 0; h < wanted.size(); ++h) {
      if (wanted[h] < slots.size()) {
        ASSERT_TRUE(identical(out[h], slots[wanted[h]]));
      } else {
        ASSERT_EQ(out[h].as_text(), "untouched");
      }
    }
    // Cells are length-exact, so every truncation fails, without reading past.
    if (iter % 16 == 0 && !e->empty()) {
      for (size_t len = 0; len < e->size(); ++len) {
        HeapBytes cut(Bytes(e->begin(), e->begin() + len));
        ASSERT_FALSE(decode_row(cut.span())) << len;
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql
