#include <gtest/gtest.h>

#include <cmath>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tsvector_ops.hpp"

namespace dz::sql::fts {
namespace {

using namespace testing;

double rank(const Bytes& v, const Bytes& q, int64_t norm = 0) { return ok(fts_rank_bytes(v, q, norm, nullptr)); }
double rank_cd(const Bytes& v, const Bytes& q, int64_t norm = 0) {
  return ok(fts_rank_cd_bytes(v, q, norm, nullptr));
}

TEST(Rank, FormulaValues) {
  Bytes v = tsv("cat a b c cat");  // cat at 1 and 5, weight D; L = 5, N = 4
  const double base = (0.1 + 0.1) * (1.0 + std::log(3.0));
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat")), base);
  EXPECT_NEAR(rank(v, tsq("cat")), 0.41972, 1e-5);
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 32), base / (base + 1.0));
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 2), base / 5.0);
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 1), base / (1.0 + std::log(5.0)));
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 8), base / 4.0);
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 16), base / (1.0 + std::log(4.0)));
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 4), base);
  // Bits apply in table order: 2 then 32.
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat"), 34), (base / 5.0) / (base / 5.0 + 1.0));

  Bytes two = tsv("cat x cat");
  EXPECT_DOUBLE_EQ(rank(two, tsq("cat"), 2), (0.2 * (1.0 + std::log(3.0))) / 3.0);
  // Weight A counts ten times weight D.
  Bytes a = ok(fts_setweight_all_bytes(tsv("cat"), 3, nullptr));
  EXPECT_DOUBLE_EQ(rank(a, tsq("cat")), 1.0 * (1.0 + std::log(2.0)));
  EXPECT_DOUBLE_EQ(rank(tsv("cat"), tsq("cat")), 0.1 * (1.0 + std::log(2.0)));
}

TEST(Rank, PositiveLeaves) {
  Bytes v = tsv("cat a b");
  const double one = 0.1 * (1.0 + std::log(2.0));
  EXPECT_EQ(rank(v, tsq("!cat")), 0.0);
  EXPECT_DOUBLE_EQ(rank(v, tsq("!!cat")), one);
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat & cat")), 2 * one);
  EXPECT_DOUBLE_EQ(rank(v, tsq("cat & zebra")), one);
  EXPECT_EQ(rank(v, tsq("zebra | dog")), 0.0);
  EXPECT_EQ(rank(ok(tsvector_strip_bytes(v, nullptr)), tsq("cat")), 0.0);
  EXPECT_EQ(rank_cd(v, tsq("!!cat")), 0.0);
  EXPECT_EQ(rank_cd(v, tsq("cat & zebra")), 0.0);
  EXPECT_EQ(rank_cd(ok(tsvector_strip_bytes(v, nullptr)), tsq("cat")), 0.0);
}

TEST(Rank, CoverDensity) {
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a x b"), tsq("a & b")), 0.2 / 3.0);
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a a b"), tsq("a & b")), 0.1);
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a"), tsq("a")), 0.1);
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a x b"), tsq("a & b"), 32), (0.2 / 3.0) / (0.2 / 3.0 + 1.0));
  // Mixed weights: a with weight A at 1, b with D at 3.
  Bytes mixed = ok(tsvector_concat_bytes(ok(fts_setweight_all_bytes(tsv("a"), 3, nullptr)), tsv("x y b"), nullptr));
  EXPECT_DOUBLE_EQ(rank_cd(mixed, tsq("a & b")), 1.1 / 3.0);
  EXPECT_DOUBLE_EQ(rank(mixed, tsq("a | b")), 1.0 * (1.0 + std::log(2.0)) + 0.1 * (1.0 + std::log(2.0)));
  // A long run of one term before the other: every window is scored once.
  std::string many;
  for (int i = 0; i < 250; ++i) many += "a ";
  EXPECT_DOUBLE_EQ(rank_cd(tsv((many + "b").c_str()), tsq("a & b")), 0.2 / 2.0);
  // A repeated term is a term of its own: both copies of position 1 cover.
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a x x a"), tsq("a & a")), 0.2);
  // Three terms (a, b, a:*) over positions 1, 2, 1: one cover [1, 2].
  EXPECT_DOUBLE_EQ(rank_cd(tsv("a b"), tsq("a <-> b | a:*")), (0.1 + 0.1 + 0.1) / 2.0);
}

TEST(Rank, ErrorsComeVectorFirst) {
  EXPECT_EQ(err(fts_rank_bytes(Bytes{}, Bytes{}, 0, nullptr)), "invalid value: empty tsvector");
  EXPECT_EQ(err(fts_rank_cd_bytes(tsv("a"), hex("09"), 0, nullptr)), "invalid value: unknown tsquery tag: 9");
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  EXPECT_EQ(err(fts_rank_bytes(tsv("a"), tsq("a"), 0, &flag)), "storage error: the operation was cancelled");
}

TEST(Headline, MarksEveryMatchingWord) {
  struct Case {
    bool english;
    const char* doc;
    const char* query;
    const char* out;
  };
  const Case cases[] = {
      {true, "The Cats sat with a cat.", "cat", "The <b>Cats</b> sat with a <b>cat</b>."},
      {true, "Running late, he runs.", "run", "<b>Running</b> late, he <b>runs</b>."},
      {false, "Running late, he runs.", "run", "Running late, he runs."},
      {false, "Running late, he runs.", "running", "<b>Running</b> late, he runs."},
      {true, "The the THE", "the", "The the THE"},
      {true, "Cars and cats", "ca:*", "Cars and cats"},
      {true, "cat dog", "!cat & dog", "cat <b>dog</b>"},
      {true, "cat dog", "!!cat", "<b>cat</b> dog"},
      {false, "Caf\xC3\xA9 CAF\xC3\x89!", "caf\xC3\xA9", "<b>Caf\xC3\xA9</b> <b>CAF\xC3\x89</b>!"},
      {false, "nothing here", "zebra", "nothing here"},
      {false, "", "zebra", ""},
  };
  for (const Case& c : cases) {
    // The query is made with the simple configuration, so stop words and
    // unstemmed words can be asked for.
    Bytes q = ok(to_tsquery_bytes(false, c.query, nullptr));
    EXPECT_EQ(ok(fts_headline_text(c.english, c.doc, q, nullptr)), c.out) << c.doc;
  }
}

}  // namespace
}  // namespace dz::sql::fts
