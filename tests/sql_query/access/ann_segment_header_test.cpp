// The persisted ANN segment header byte for byte: its size, the round trip,
// and each refusal of the reader with its exact text.
#include <gtest/gtest.h>

#include <functional>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "sql/access/ann/ann_segment_header.hpp"

namespace dz::sql {
namespace {

AnnSegmentHeader sample(size_t filters) {
  AnnSegmentHeader h;
  h.config_hash.fill(7);
  h.dim = 4;
  h.metric = 2;
  h.row_count = 100;
  h.max_row_id = 100;
  h.root = {12, 0x1122334455667788ull};
  h.column_position = 3;
  for (size_t i = 0; i < filters; ++i) {
    h.filter_columns.push_back(uint32_t(i + 1));
    h.dictionaries.push_back({{{"\x02" "fact", 0}, {"\x02" "note", 1}}});
  }
  h.content_fingerprint.fill(1);
  h.segment_b3.fill(2);
  h.chunk_count = 3;
  return h;
}

// Recomputes the self-hash after an edit of the bytes before it.
std::vector<uint8_t> resealed(std::vector<uint8_t> bytes) {
  const size_t body = bytes.size() - 32;
  const Blake3Digest d = blake3(std::span<const uint8_t>(bytes.data(), body));
  std::copy(d.begin(), d.end(), bytes.begin() + long(body));
  return bytes;
}

std::string refusal(const std::vector<uint8_t>& bytes) {
  auto r = decode_ann_segment_header(bytes);
  return r ? "accepted" : r.error().display();
}

TEST(AnnSegmentHeader, LayoutAndRoundTrip) {
  const std::vector<uint8_t> plain = encode_ann_segment_header(sample(0));
  ASSERT_EQ(plain.size(), 209u);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 7), std::string("ANNSEG\0", 7));
  EXPECT_EQ(load_u16(&plain[7]), 4);
  EXPECT_EQ(plain[43], 2);
  EXPECT_EQ(load_u64(&plain[60]), 12u);
  EXPECT_EQ(load_u64(&plain[68]), 0x1122334455667788ull);
  EXPECT_EQ(load_u32(&plain[76]), 3u);
  EXPECT_EQ(std::string(plain.end() - 49, plain.end() - 32), "vantrel-sql 2.7.0");

  for (size_t filters : {0u, 2u}) {
    const AnnSegmentHeader h = sample(filters);
    auto back = decode_ann_segment_header(encode_ann_segment_header(h));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->filter_columns, h.filter_columns);
    ASSERT_EQ(back->dictionaries.size(), filters);
    if (filters) EXPECT_EQ(back->dictionaries[1].entries, h.dictionaries[1].entries);
    EXPECT_EQ(back->root, h.root);
    EXPECT_EQ(back->chunk_count, 3u);
    EXPECT_EQ(back->segment_b3, h.segment_b3);
    EXPECT_EQ(back->writer, "vantrel-sql 2.7.0");
  }
  // Each dictionary entry adds 8 + key + 4 bytes, each filter column 4.
  EXPECT_EQ(encode_ann_segment_header(sample(2)).size(), 209u + 2 * 4 + 2 * (8 + 2 * (8 + 5 + 4)));
}

TEST(AnnSegmentHeader, RefusalsNameTheDefect) {
  const std::vector<uint8_t> good = encode_ann_segment_header(sample(1));
  const size_t dict = 88 + 4;  // the dictionary of the one filter column
  using Edit = std::function<std::vector<uint8_t>()>;
  const std::string prefix = "invalid value: ANN segment header: ";
  struct Case {
    const char* what;
    Edit make;
    std::string detail;
  } cases[] = {
      {"31 bytes", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 31); }, "truncated"},
      {"flipped byte", [&] { auto b = good; b[50] ^= 1; return b; }, "self-hash mismatch (corrupt)"},
      {"38 bytes, hash of the first 6",
       [&] {
         std::vector<uint8_t> b(good.begin(), good.begin() + 6);
         const Blake3Digest d = blake3(b);
         b.insert(b.end(), d.begin(), d.end());
         return b;
       },
       "truncated"},
      {"bad magic", [&] { auto b = good; b[0] = 'X'; return resealed(b); }, "bad magic"},
      {"code 1 first",
       [&] {
         auto b = good;
         store_u32(&b[dict + 8 + 8 + 5], 1);
         return resealed(b);
       },
       "dictionary codes are not canonical"},
      {"duplicate keys",
       [&] {
         auto b = good;
         // The second key, "note", becomes "fact" like the first.
         std::copy_n("fact", 4, b.begin() + long(dict + 8 + 8 + 5 + 4 + 8 + 1));
         return resealed(b);
       },
       "dictionary contains duplicate keys"},
      {"dictionary count differs",
       [&] {
         auto b = good;
         store_u32(&b[88], 2);
         return resealed(b);
       },
       "dictionary count does not match filter columns"},
      {"filter count beyond the header",
       [&] {
         auto b = good;
         store_u32(&b[80], 1000000);
         return resealed(b);
       },
       "filter column count exceeds the header"},
      {"entry count beyond the header",
       [&] {
         auto b = good;
         store_u64(&b[dict], uint64_t(1) << 40);
         return resealed(b);
       },
       "dictionary entry count exceeds the header"},
      {"trailing byte",
       [&] {
         auto b = good;
         b.insert(b.end() - 32, 0x00);
         return resealed(b);
       },
       "trailing bytes"},
      {"writer length beyond the header",
       [&] {
         auto b = good;
         store_u32(&b[b.size() - 32 - 17 - 4], 18);
         return resealed(b);
       },
       "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.make()), prefix + c.detail);
  }
  // The writer text is informational: any bytes decode.
  AnnSegmentHeader odd = sample(0);
  odd.writer = "\xff\xfe";
  auto r = decode_ann_segment_header(encode_ann_segment_header(odd));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->writer, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(AnnSegmentHeader, ChunkKeysAndCounts) {
  EXPECT_EQ(ann_segment_table_name("Docs"), "__annseg_Docs");
  EXPECT_EQ(ann_segment_chunk_key(258), (std::array<uint8_t, 4>{0, 0, 1, 2}));
  EXPECT_EQ(ann_segment_chunk_count(1048576), 1u);
  EXPECT_EQ(ann_segment_chunk_count(1048577), 2u);
  EXPECT_EQ(ann_segment_chunk_count(3 * 1048576 + 1), 4u);
}

}  // namespace
}  // namespace dz::sql
