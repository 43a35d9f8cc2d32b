#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/fts/tsvector_ops.hpp"

namespace dz::sql::fts {
namespace {

using namespace testing;

Result<bool, FtsError> match(const Bytes& v, const Bytes& q) { return tsvector_matches_tsquery_bytes(v, q, nullptr); }

// Phrase and distance operators over the simple vector of 'a b c'.
TEST(Match, PhraseTruthTable) {
  Bytes abc = tsv("a b c");
  const std::pair<const char*, bool> cases[] = {
      {"a <-> b", true},         {"b <-> c", true},          {"a <-> c", false},      {"a <2> c", true},
      {"(a <-> b) <-> c", true}, {"a <-> (b <-> c)", false}, {"b <-> a", false},      {"a <3> c", false},
      {"!a <-> b", false},       {"!(a <-> c)", true},       {"a <-> b & c", true},   {"x | a <2> c", true},
      {"a:* <-> b:*", true},     {"c <-> a", false},         {"a <-> b <-> c", true},  {"a <2> c <-> x", false},
  };
  for (auto [q, expect] : cases) EXPECT_EQ(ok(match(abc, tsq(q))), expect) << q;
  for (const char* q : {"(a | b) <-> c", "(!a) <-> b", "a <-> (b & c)", "(a <-> (!b)) <-> c"})
    EXPECT_EQ(err(match(abc, tsq(q))), "unsupported: tsquery: AND/OR/NOT inside phrase operator not supported") << q;
  // The first failing operand from the left decides; short-circuits hide errors.
  EXPECT_TRUE(ok(match(abc, tsq("a | (b | c) <-> a"))));
  EXPECT_FALSE(ok(match(abc, tsq("x & (a | b) <-> c"))));
}

TEST(Match, LeavesWeightsAndPrefixes) {
  Bytes cat = tsv("cat");
  Bytes weighted = ok(fts_setweight_all_bytes(tsv("cat car"), 3, nullptr));
  Bytes stripped = ok(tsvector_strip_bytes(cat, nullptr));
  struct Case {
    const Bytes* v;
    const char* q;
    bool expect;
  };
  const Case cases[] = {
      {&cat, "cat", true},         {&cat, "cat:A", false},      {&cat, "cat:D", true},    {&cat, "cat:AD", true},
      {&weighted, "cat:A", true},  {&weighted, "cat:B", false}, {&stripped, "cat:A", true}, {&cat, "ca:*", true},
      {&cat, "ca", false},         {&cat, "cats:*", false},     {&weighted, "ca:*B", false}, {&weighted, "car:*A", true},
      {&stripped, "ca:*C", true},  {&cat, "!cat", false},       {&cat, "!dog", true},     {&cat, "cat & !dog", true},
      {&cat, "dog | cat", true},   {&cat, "dog & cat", false},  {&stripped, "cat <-> cat", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(match(*c.v, tsq(c.q))), c.expect) << c.q;
  Bytes empty = tsv("");
  EXPECT_FALSE(ok(match(empty, tsq("a | b"))));
  EXPECT_TRUE(ok(match(empty, tsq("!a"))));
  EXPECT_EQ(err(match(Bytes{}, tsq("a"))), "invalid value: empty tsvector");
  // The query is decoded before the vector is looked at.
  EXPECT_EQ(err(match(Bytes{}, Bytes{})), "invalid value: truncated tsquery");
}

TEST(Match, OverflowedVectorRefusesPhrases) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "a b ";
  Bytes big = ok(to_tsvector_bytes(false, text, nullptr));
  Bytes joined = ok(tsvector_concat_bytes(big, tsv("x"), nullptr));
  for (const Bytes* v : {&big, &joined}) {
    EXPECT_EQ(err(match(*v, tsq("a <-> b"))), "unsupported: tsvector position overflow; phrase queries unreliable");
    EXPECT_FALSE(ok(match(*v, tsq("zz & (a <-> b)"))));
    EXPECT_TRUE(ok(match(*v, tsq("a & b"))));
  }
}

TEST(Match, PrefixPositionsRunByPositionNotWeight) {
  // cat at 5 with weight A, car at 10 with D, dog at 6: ca:* must yield 5
  // before 10 for the phrase walk to see cat <-> dog.
  Bytes left = ok(fts_setweight_all_bytes(tsv("a b c d cat"), 3, nullptr));
  Bytes v = ok(tsvector_concat_bytes(left, tsv("a b c d e dog f g h car"), nullptr));
  EXPECT_TRUE(ok(match(v, tsq("ca:* <-> dog"))));
  EXPECT_FALSE(ok(match(v, tsq("ca:*D <-> dog"))));
  EXPECT_TRUE(ok(match(v, tsq("ca:*A <-> dog"))));

  FtsSteps no(nullptr);
  DecodedTsVector d = ok(decode_tsvector_entries(v, no));
  auto leaf = TsQueryNode::leaf("ca", true);
  EXPECT_EQ(ok(lexeme_positions(*leaf, d.entries, no)), (std::vector<uint16_t>{0xC005, 10}));
}

TEST(Match, Normalisation) {
  EXPECT_EQ(err(to_tsquery_bytes(true, "the & cat", nullptr)), "invalid value: tsquery: lexeme 'the' is a stop-word");
  EXPECT_EQ(tsquery_to_text(tsq("the & cat")), "'the' & 'cat'");
  EXPECT_EQ(tsquery_to_text(tsq("Running:*A & 'New York'", true)), "'run':*A & 'new york'");
  EXPECT_EQ(tsquery_to_text(tsq("\xEF\xAC\x81le", false)), "'file'");
  EXPECT_EQ(err(to_tsquery_bytes(true, "'\xff'", nullptr)), "invalid value: tsquery lexeme has invalid UTF-8");
  EXPECT_TRUE(ok(match(tsv("The cats sat", true), tsq("cat", true))));
}

TEST(Match, TrippedFlag) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  EXPECT_EQ(err(tsvector_matches_tsquery_bytes(tsv("a"), tsq("a"), &flag)), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::fts
