#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/cancel_flag.hpp"
#include "sql/fts/stop_words.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/word_segmenter.hpp"

namespace dz::sql::fts {
namespace {

struct Tok {
  std::string lexeme;
  uint16_t position;
  bool stop;
  bool operator==(const Tok&) const = default;
};

std::vector<Tok> tokens(std::string_view text, bool english) {
  auto r = fts_tokenize(text, english, nullptr);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  std::vector<Tok> out;
  for (auto& t : *r) out.push_back({t.lexeme, t.position, t.stop_word});
  return out;
}

TEST(Tokenizer, EnglishAndSimplePipelines) {
  EXPECT_EQ(tokens("The quick brown foxes", true),
            (std::vector<Tok>{{"", 1, true}, {"quick", 2, false}, {"brown", 3, false}, {"fox", 4, false}}));
  EXPECT_EQ(tokens("The quick brown foxes", false),
            (std::vector<Tok>{{"the", 1, false}, {"quick", 2, false}, {"brown", 3, false}, {"foxes", 4, false}}));
  EXPECT_EQ(tokens("Running RUNS ran", true),
            (std::vector<Tok>{{"run", 1, false}, {"run", 2, false}, {"ran", 3, false}}));
}

TEST(Tokenizer, NormalisationAndSegmentation) {
  struct Case {
    const char* text;
    std::vector<std::string> lexemes;  // simple configuration
  };
  const Case cases[] = {
      {"\xEF\xAC\x81le", {"file"}},                         // ligature fi
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", {"abc"}},    // full-width ABC
      {"12:30", {"12", "30"}},
      {"don't e.g 3.14 1,000 snake_case", {"don't", "e.g", "3.14", "1,000", "snake_case"}},
      {"___ -- a_b", {"a_b"}},
      {"\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCF\x82"}},           // capital sigma at word end becomes final sigma
      {"caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC", {"caf\xC3\xA9", "\xE6\x9D\xB1", "\xE4\xBA\xAC"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (auto& t : tokens(c.text, false)) got.push_back(t.lexeme);
    EXPECT_EQ(got, c.lexemes) << c.text;
  }
}

TEST(Tokenizer, OnlyStopWordsKeepPositions) {
  EXPECT_EQ(tokens("the and of", true),
            (std::vector<Tok>{{"", 1, true}, {"", 2, true}, {"", 3, true}}));
}

TEST(Tokenizer, PositionsSaturateAt16384) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "w ";
  auto toks = tokens(text, false);
  ASSERT_EQ(toks.size(), 20000u);
  for (size_t i = 0; i < toks.size(); ++i)
    ASSERT_EQ(toks[i].position, i < 16383 ? i + 1 : 16384) << i;
}

TEST(Tokenizer, LexemeLengthLimit) {
  std::string word(70000, 'a');
  auto r = fts_tokenize(word, false, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
  CancelFlag flag = CancelFlag::make();
  r = fts_tokenize(word, false, &flag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
  // The uncancellable form leaves the check to its caller.
  EXPECT_EQ(fts_tokenize_uncancellable(word, false).at(0).lexeme.size(), 70000u);
}

TEST(Tokenizer, TrippedFlagInterrupts) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = fts_tokenize("cat", true, &flag);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, FtsError::Kind::Interrupted);
}

TEST(Tokenizer, CancellableFormGivesTheSameTokensOnLongMixedText) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Caf\xC3\xA9 \xEF\xAC\x81les \xCE\xA3\xCE\xA3 running 3.14, ";
  CancelFlag flag = CancelFlag::make();
  auto with = fts_tokenize(text, true, &flag);
  auto without = fts_tokenize(text, true, nullptr);
  ASSERT_TRUE(with && without);
  ASSERT_EQ(with->size(), without->size());
  for (size_t i = 0; i < with->size(); ++i) {
    EXPECT_EQ((*with)[i].lexeme, (*without)[i].lexeme);
    EXPECT_EQ((*with)[i].position, (*without)[i].position);
  }
}

TEST(TsConfig, Names) {
  const std::pair<const char*, int> cases[] = {
      {"English", 1}, {"ENGLISH", 1}, {"PG_CATALOG.ENGLISH", 1}, {"english", 1}, {"Simple", 0},
      {" english", -1}, {"pg_catalog.simple", -1}, {"French", -1}};
  for (auto [name, id] : cases) {
    auto r = TsConfig::parse(name);
    if (id < 0) {
      EXPECT_FALSE(r.has_value()) << name;
    } else {
      ASSERT_TRUE(r.has_value()) << name;
      EXPECT_EQ(*r, id) << name;
    }
  }
  EXPECT_EQ(TsConfig::parse("French").error().display(), "unsupported: unknown text search configuration: french");
}

TEST(Tokenizer, NormalizeWord) {
  EXPECT_EQ(fts_normalize_word("The", true), std::nullopt);
  EXPECT_EQ(fts_normalize_word("The", false), "the");
  EXPECT_EQ(fts_normalize_word("running", true), "run");
  auto cats = fts_normalize_word("Cats,", true);
  ASSERT_TRUE(cats.has_value());
  EXPECT_NE(*cats, "cat");  // the comma stays part of the word
  EXPECT_EQ(fts_normalize_word("don't", true).has_value(), true);
}

TEST(StopWords, ExactEntriesOnly) {
  for (const char* w : {"a", "yourselves", "theirs", "don", "s", "t", "the", "about"})
    EXPECT_TRUE(is_english_stop_word(w)) << w;
  for (const char* w : {"", "don't", "The", "aa", "zzz", "yourselve", "abou", "b"})
    EXPECT_FALSE(is_english_stop_word(w)) << w;
}

// Every line of the Unicode word-break conformance file.
TEST(WordSegmenter, PassesWordBreakTest) {
  std::ifstream in("/usr/share/unicode/auxiliary/WordBreakTest.txt");
  if (!in) GTEST_SKIP() << "unicode-data is not installed";
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    std::string body = line.substr(0, hash);
    std::istringstream ss(body);
    std::string tok;
    std::vector<char32_t> cps;
    std::vector<bool> expect;
    while (ss >> tok) {
      if (tok == "\xC3\xB7") expect.push_back(true);        // ÷
      else if (tok == "\xC3\x97") expect.push_back(false);  // ×
      else cps.push_back(static_cast<char32_t>(std::stoul(tok, nullptr, 16)));
    }
    if (cps.empty()) continue;
    ASSERT_EQ(expect.size(), cps.size() + 1) << line;
    EXPECT_EQ(word_boundaries(cps), expect) << line;
    ++checked;
  }
  EXPECT_GT(checked, 1800u);
}

}  // namespace
}  // namespace dz::sql::fts
