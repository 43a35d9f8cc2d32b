#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/tsquery.hpp"

namespace dz::sql::fts {
namespace {

using namespace testing;

std::string text_of(Result<Bytes, FtsError> r) {
  if (!r) return "error: " + r.error().display();
  return tsquery_to_text(*r);
}

TEST(Constructors, PlainAndPhrase) {
  EXPECT_EQ(text_of(plainto_tsquery_bytes(true, "The fat rats", nullptr)), "'fat' & 'rat'");
  EXPECT_EQ(text_of(plainto_tsquery_bytes(false, "cat cat", nullptr)), "'cat' & 'cat'");
  EXPECT_EQ(text_of(plainto_tsquery_bytes(true, "the and of", nullptr)),
            "error: invalid value: tsquery would be empty (input had only stop-words?)");
  EXPECT_EQ(text_of(phraseto_tsquery_bytes(true, "cat in the hat", nullptr)), "'cat' <3> 'hat'");
  EXPECT_EQ(text_of(phraseto_tsquery_bytes(false, "a b c", nullptr)), "'a' <-> 'b' <-> 'c'");
  EXPECT_EQ(text_of(phraseto_tsquery_bytes(true, "of the", nullptr)),
            "error: invalid value: tsquery would be empty (input had only stop-words?)");
  std::string words64, words65;
  for (int i = 0; i < 64; ++i) words64 += "w ";
  words65 = words64 + "w";
  EXPECT_TRUE(phraseto_tsquery_bytes(false, words64, nullptr).has_value());
  EXPECT_EQ(text_of(phraseto_tsquery_bytes(false, words65, nullptr)),
            "error: invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
  // Without a flag the tokenizer does not check lengths; the query does.
  std::string huge(70000, 'x');
  for (const CancelFlag* flag : {static_cast<const CancelFlag*>(nullptr)}) {
    EXPECT_EQ(text_of(plainto_tsquery_bytes(false, huge, flag)),
              "error: invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
    EXPECT_EQ(text_of(phraseto_tsquery_bytes(false, huge, flag)),
              "error: invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
  }
}

TEST(Constructors, WebsearchTable) {
  const std::pair<const char*, const char*> english[] = {
      {"cat dog or -fish", "('cat' & 'dog' | !'fish')"},
      {"\"black cat\" or dog", "('black' <-> 'cat' | 'dog')"},
      {"cat or", "'cat'"},
      {"or cat", "'cat'"},
      {"cat OR dog", "('cat' | 'dog')"},
      {"cat Or dog", "('cat' | 'dog')"},
      {"\"the of\" cat", "'cat'"},
      {"-", "!''"},
      {"cat -dog", "'cat' & !'dog'"},
      {"cat,dog", "'cat,dog'"},
      {"-\"fat rats\"", "!'fat' <-> 'rat'"},
      {"\"unterminated phrase here", "'untermin' <-> 'phrase'"},
      {"a\"b c\"", "'a\"b' & 'c\"'"},
      {"cat -or dog", "('cat' | 'dog')"},
      {"\"cat\"dog", "'cat' & 'dog'"},
      {"x\vy", "'x\vi'"},  // vertical tab is no separator; the stem turns y into i
  };
  for (auto [in, out] : english) EXPECT_EQ(text_of(websearch_to_tsquery_bytes(true, in, nullptr)), out) << in;
  for (const char* in : {"or", "the", "\"the\"", "", "  or  OR "})
    EXPECT_EQ(text_of(websearch_to_tsquery_bytes(true, in, nullptr)),
              "error: invalid value: tsquery would be empty (input had only stop-words?)")
        << in;
}

TEST(Constructors, ToTsqueryEnglishStemsEachLeaf) {
  EXPECT_EQ(text_of(to_tsquery_bytes(true, "fat & (rats | cats:*) & !dogs <2> mice", nullptr)),
            "'fat' & ('rat' | 'cat':*) & !'dog' <2> 'mice'");
}

TEST(Constructors, FlagAndNoFlagAgree) {
  CancelFlag flag = CancelFlag::make();
  const char* texts[] = {"The quick brown foxes jumped over the lazy dogs", "cat \"black cat\" or -dog", ""};
  for (const char* t : texts) {
    for (bool english : {true, false}) {
      auto a = plainto_tsquery_bytes(english, t, nullptr), b = plainto_tsquery_bytes(english, t, &flag);
      EXPECT_EQ(err(a), err(b));
      if (a && b) { EXPECT_EQ(*a, *b); }
      auto c = websearch_to_tsquery_bytes(english, t, nullptr), d = websearch_to_tsquery_bytes(english, t, &flag);
      EXPECT_EQ(err(c), err(d));
      if (c && d) { EXPECT_EQ(*c, *d); }
      auto e = to_tsvector_bytes(english, t, nullptr), f = to_tsvector_bytes(english, t, &flag);
      ASSERT_TRUE(e && f);
      EXPECT_EQ(*e, *f);
    }
  }
  flag.cancel();
  EXPECT_EQ(text_of(websearch_to_tsquery_bytes(true, "\"black cat\"", &flag)),
            "error: storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::fts
