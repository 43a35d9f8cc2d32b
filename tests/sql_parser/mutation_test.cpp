// Damaged SQL: texts of the corpus with characters removed, repeated or
// swapped in seeded ways. Every result is a tree or a message, never a
// crash; every accepted text prints back to the same tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/chacha.hpp"
#include "sql/parser/parser.hpp"
#include "source_dir.hpp"

namespace dz::sql::parser {
namespace {

std::vector<std::string> lines(const char* file) {
  std::ifstream in(dz::test_files::source_dir(__FILE__) / "corpus" / file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("--", 0) != 0) out.push_back(line);
  return out;
}

TEST(Mutation, DamagedTextsFailCleanlyOrRoundTrip) {
  auto texts = lines("statements.sql");
  for (const auto& g : lines("generic.sql")) texts.push_back(g);
  ASSERT_FALSE(texts.empty());
  static const char kPieces[] = "()[],;.:'\"$-+*/<>=#@?!|&~^`E\\ \n0aS";
  ChaCha12Rng rng = ChaCha12Rng::from_u64(7);
  size_t accepted = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string s = texts[rng.next_below(static_cast<uint32_t>(texts.size()))];
    for (uint32_t edits = 1 + rng.next_below(3); edits > 0 && !s.empty(); --edits) {
      size_t at = rng.next_below(static_cast<uint32_t>(s.size()));
      switch (rng.next_below(4)) {
        case 0: s.erase(at, 1 + rng.next_below(4)); break;
        case 1: s.insert(at, 1, kPieces[rng.next_below(sizeof kPieces - 1)]); break;
        case 2: s.insert(at, s.substr(at, 1 + rng.next_below(8))); break;
        default: std::swap(s[at], s[rng.next_below(static_cast<uint32_t>(s.size()))]); break;
      }
    }
    auto parsed = parse_statements_any(s);
    if (!parsed) {
      ASSERT_TRUE(parsed.error().is_recursion_limit() || !parsed.error().message.empty()) << s;
      continue;
    }
    ++accepted;
    // Where both dialects accept a text, they give the same tree.
    auto ours = parse_statements(s, Dialect::Vantrel);
    auto generic = parse_statements(s, Dialect::Generic);
    if (ours && generic) {
      ASSERT_EQ(ours->statements.size(), generic->statements.size()) << s;
      for (size_t i = 0; i < ours->statements.size(); ++i)
        ASSERT_TRUE(same_tree(ours->statements[i], generic->statements[i])) << s;
    }
    std::string printed;
    for (const Node* st : parsed->statements) {
      if (!printed.empty()) printed += "; ";
      print_sql(st, printed);
    }
    auto again = parse_statements_any(printed);
    ASSERT_TRUE(again) << s << "\n  printed: " << printed << "\n  " << again.error().display();
    ASSERT_EQ(again->statements.size(), parsed->statements.size()) << s;
    for (size_t i = 0; i < parsed->statements.size(); ++i)
      ASSERT_TRUE(same_tree(parsed->statements[i], again->statements[i]))
          << s << "\n  printed: " << printed << "\n  first:  " << dump(parsed->statements[i])
          << "\n  second: " << dump(again->statements[i]);
  }
  EXPECT_GT(accepted, 1000u);
}

TEST(Mutation, TokenCursorReadsWordsAndNames) {
  auto c = TokenCursor::open("REINDEX TABLE \"My\".t extra");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->eat_keyword(Kw::REINDEX));
  EXPECT_FALSE(c->peek_kind(TokKind::LParen));
  EXPECT_TRUE(c->eat_keyword(Kw::TABLE));
  Arena arena;
  auto name = c->object_name(arena);
  ASSERT_TRUE(name);
  EXPECT_EQ(object_name_text(*name), "My.t");
  EXPECT_FALSE(c->at_end());
  EXPECT_EQ(c->expected("end of input").message, "Expected: end of input, found: extra at Line: 1, Column: 22");
  EXPECT_FALSE(TokenCursor::open("REINDEX 'open"));
}

}  // namespace
}  // namespace dz::sql::parser
