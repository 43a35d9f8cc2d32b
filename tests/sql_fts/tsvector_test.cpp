#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/fts/tsvector_ops.hpp"
#include "sql/fts/tsvector_text.hpp"

namespace dz::sql::fts {
namespace {

using namespace testing;

TEST(TsVector, ExactBytesOfToTsvector) {
  EXPECT_EQ(to_hex(tsv("b a b")), to_hex(hex("00 | 02 00 00 00 | 01 00 61 01 00 02 00 | 01 00 62 02 00 01 00 03 00")));
  EXPECT_EQ(to_hex(tsv("")), "00 00 00 00 00");
  // Stop words are dropped but keep their positions.
  EXPECT_EQ(to_hex(tsv("the cat", true)), to_hex(hex("00 01 00 00 00 03 00 63 61 74 01 00 02 00")));
  EXPECT_EQ(to_hex(tsv("The The the")), to_hex(hex("00 01 00 00 00 03 00 74 68 65 03 00 01 00 02 00 03 00")));
}

TEST(TsVector, SetweightAllRewritesWeights) {
  Bytes v = ok(fts_setweight_all_bytes(tsv("b a b"), 3, nullptr));
  EXPECT_EQ(to_hex(v), to_hex(hex("00 02 00 00 00 01 00 61 01 00 02 c0 01 00 62 02 00 01 c0 03 c0")));
  EXPECT_EQ(err(parse_weight_letter("E")), "invalid value: unrecognized weight: 69");
  EXPECT_EQ(err(parse_weight_letter("AB")), "invalid value: unrecognized weight: 65");
  EXPECT_EQ(err(parse_weight_letter("")), "invalid value: unrecognized weight: 0");
  EXPECT_EQ(ok(parse_weight_letter("a")), 3);
  EXPECT_EQ(ok(parse_weight_letter("D")), 0);
}

TEST(TsVector, SetweightCollapsesWordsThatDifferOnlyInWeight) {
  TsVectorBuilder b;
  ASSERT_TRUE(b.add_position("x", 5, 2));
  ASSERT_TRUE(b.add_position("x", 5, 0));
  Bytes v = encode_tsvector(std::move(b));
  EXPECT_EQ(to_hex(v), to_hex(hex("00 01 00 00 00 01 00 78 02 00 05 00 05 80")));
  EXPECT_EQ(to_hex(ok(fts_setweight_all_bytes(v, 3, nullptr))), to_hex(hex("00 01 00 00 00 01 00 78 01 00 05 c0")));
}

TEST(TsVector, SetweightOfListedLexemes) {
  std::unordered_set<std::string_view> only_b{"b", "zzz"};
  Bytes v = ok(fts_setweight_lexemes_bytes(tsv("b a b"), 1, only_b, nullptr));
  EXPECT_EQ(to_hex(v), to_hex(hex("00 02 00 00 00 01 00 61 01 00 02 00 01 00 62 02 00 01 40 03 40")));
}

TEST(TsVector, BuilderLimits) {
  TsVectorBuilder b;
  for (int round = 0; round < 2; ++round)
    for (uint16_t p = 300; p >= 1; --p) ASSERT_TRUE(b.add_position("w", p, 0));
  Bytes v = encode_tsvector(std::move(b));
  FtsSteps no(nullptr);
  DecodedTsVector d = ok(decode_tsvector_entries(v, no));
  ASSERT_EQ(d.entries.size(), 1u);
  // The first 255 distinct positions recorded are kept (300 down to 46), sorted.
  ASSERT_EQ(d.entries[0].words.size(), 255);
  EXPECT_EQ(d.entries[0].words[0], 46);
  EXPECT_EQ(d.entries[0].words[254], 300);
  EXPECT_EQ(d.flags, 0);

  TsVectorBuilder o;
  ASSERT_TRUE(o.add_position("a", 0, 0));
  ASSERT_TRUE(o.add_position("b", 16384, 0));
  EXPECT_EQ(to_hex(encode_tsvector(std::move(o))), "01 00 00 00 00");
  TsVectorBuilder l;
  EXPECT_EQ(err(l.add_position(std::string(65536, 'x'), 1, 0)),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_TRUE(l.add_lexeme(std::string(65535, 'x')));
}

TEST(TsVector, ReaderErrors) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid value: empty tsvector"},
      {"00 01 00", "invalid value: truncated tsvector header"},
      {"00 02 00 00 00 01 00 61 00 00", "invalid value: truncated tsvector lex"},
      {"00 01 00 00 00 05 00 61", "invalid value: truncated lex bytes"},
      {"00 01 00 00 00 01 00 61 01", "invalid value: truncated pos count"},
      {"00 01 00 00 00 01 00 61 03 00 01 00 02 00", "invalid value: truncated positions"},
  };
  for (const Case& c : cases) {
    FtsSteps no(nullptr);
    EXPECT_EQ(err(decode_tsvector_entries(hex(c.bytes), no)), c.error) << c.bytes;
  }
  // Bytes after the last announced entry are ignored.
  FtsSteps no(nullptr);
  EXPECT_EQ(ok(decode_tsvector_entries(hex("00 01 00 00 00 01 00 61 00 00 ff ff ff"), no)).entries.size(), 1u);
}

TEST(TsVector, ConcatMergesWithoutShifting) {
  TsVectorBuilder l, r;
  ASSERT_TRUE(l.add_position("a", 1, 0));
  ASSERT_TRUE(l.add_position("b", 2, 0));
  ASSERT_TRUE(r.add_position("b", 1, 0));
  ASSERT_TRUE(r.add_position("c", 3, 0));
  ASSERT_TRUE(r.add_position("b", 2, 0));
  ASSERT_TRUE(r.add_lexeme("d"));
  Bytes v = ok(tsvector_concat_bytes(encode_tsvector(std::move(l)), encode_tsvector(std::move(r)), nullptr));
  EXPECT_EQ(to_hex(v), to_hex(hex("00 04 00 00 00 01 00 61 01 00 01 00 01 00 62 02 00 01 00 02 00 "
                                  "01 00 63 01 00 03 00 01 00 64 00 00")));
  EXPECT_EQ(err(tsvector_concat_bytes(hex("00 00 00 00 00"), hex("00"), nullptr)),
            "invalid value: truncated tsvector header");
}

TEST(TsVector, OverflowFlagSurvivesConcatAndSetweight) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "w ";
  Bytes big = ok(to_tsvector_bytes(false, text, nullptr));
  ASSERT_EQ(big[0], 1);
  EXPECT_EQ(ok(tsvector_concat_bytes(big, tsv("x"), nullptr))[0], 1);
  EXPECT_EQ(ok(tsvector_concat_bytes(tsv("x"), big, nullptr))[0], 1);
  EXPECT_EQ(ok(fts_setweight_all_bytes(big, 3, nullptr))[0], 1);
  EXPECT_EQ(ok(fts_setweight_lexemes_bytes(big, 3, {}, nullptr))[0], 1);
  EXPECT_EQ(ok(tsvector_strip_bytes(big, nullptr))[0], 0);
  EXPECT_EQ(ok(tsvector_concat_bytes(tsv("x"), tsv("y"), nullptr))[0], 0);
}

TEST(TsVector, StripKeepsLexemesOnly) {
  EXPECT_EQ(to_hex(ok(tsvector_strip_bytes(tsv("b a b"), nullptr))),
            to_hex(hex("00 02 00 00 00 01 00 61 00 00 01 00 62 00 00")));
}

TEST(TsVector, TrippedFlagStopsEveryOperation) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  Bytes v = tsv("a b");
  EXPECT_EQ(err(tsvector_concat_bytes(v, v, &flag)), "storage error: the operation was cancelled");
  EXPECT_EQ(err(tsvector_strip_bytes(v, &flag)), "storage error: the operation was cancelled");
  EXPECT_EQ(err(fts_setweight_all_bytes(v, 1, &flag)), "storage error: the operation was cancelled");
  EXPECT_EQ(err(to_tsvector_bytes(true, "a b", &flag)), "storage error: the operation was cancelled");
}

TEST(TsVectorText, Forms) {
  TsVectorBuilder b;
  ASSERT_TRUE(b.add_position("cat", 1, 3));
  ASSERT_TRUE(b.add_position("cat", 3, 0));
  ASSERT_TRUE(b.add_position("dog", 2, 0));
  ASSERT_TRUE(b.add_position("e'l", 4, 1));
  ASSERT_TRUE(b.add_position("f", 5, 2));
  ASSERT_TRUE(b.add_lexeme("bare"));
  ASSERT_TRUE(b.add_lexeme("x\xff"));
  EXPECT_EQ(tsvector_to_text_or_invalid(encode_tsvector(std::move(b))),
            "'bare' 'cat':1A,3 'dog':2 'e''l':4C 'f':5B 'x\xEF\xBF\xBD'");
  EXPECT_EQ(tsvector_to_text_or_invalid(tsv("")), "");
  EXPECT_EQ(tsvector_to_text_or_invalid(hex("00 01")), "<invalid tsvector>");
  EXPECT_EQ(err(tsvector_to_text(hex("00 01 00 00 00 01 00"), nullptr)), "invalid value: truncated lex bytes");
}

}  // namespace
}  // namespace dz::sql::fts
