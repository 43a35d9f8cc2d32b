// Stems are stored inside TSVECTORs and index keys: any drift of the stemmer
// library changes stored data, so 5,000 dictionary words are pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sql/fts/english_stemmer.hpp"
#include "sql/fts/tokenizer.hpp"
#include "source_dir.hpp"

namespace dz::sql::fts {
namespace {

TEST(EnglishStems, MatchTheGoldenList) {
  auto path = dz::test_files::source_dir(__FILE__) / "data" / "english_stems.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string word = line.substr(0, tab), stem = line.substr(tab + 1);
    ASSERT_EQ(english_stem(word), stem) << word;
    ++n;
  }
  EXPECT_EQ(n, 5000u);
}

}  // namespace
}  // namespace dz::sql::fts

namespace dz::sql::fts {
namespace {

// Texts across scripts and normalisation cases, with their tokens under both
// configurations: lexeme@position, "-" for a stop word.
TEST(GoldenLexemes, TextsKeepTheirTokens) {
  auto dir = dz::test_files::source_dir(__FILE__) / "data";
  std::ifstream texts(dir / "golden_texts.txt"), expected(dir / "golden_lexemes.txt");
  ASSERT_TRUE(texts && expected);
  std::string text, line;
  size_t n = 0;
  while (std::getline(texts, text)) {
    for (bool english : {false, true}) {
      ASSERT_TRUE(std::getline(expected, line));
      std::string got = english ? "english" : "simple";
      for (const FtsToken& t : fts_tokenize_uncancellable(text, english))
        got += "\t" + (t.stop_word ? std::string("-") : t.lexeme) + "@" + std::to_string(t.position);
      EXPECT_EQ(got, line) << text;
      ++n;
    }
  }
  EXPECT_EQ(n, 38u);
}

}  // namespace
}  // namespace dz::sql::fts
