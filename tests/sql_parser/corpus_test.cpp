// Every text of the corpus parses, prints, and parses back to the same tree,
// and printing is a fixpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sql/parser/parser.hpp"
#include "source_dir.hpp"

namespace dz::sql::parser {
namespace {

std::vector<std::string> corpus(const char* file) {
  auto path = dz::test_files::source_dir(__FILE__) / "corpus" / file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    lines.push_back(line);
  }
  EXPECT_FALSE(lines.empty()) << path;
  return lines;
}

std::string print_all(const std::vector<Node*>& statements) {
  std::string out;
  for (const Node* s : statements) {
    if (!out.empty()) out += "; ";
    print_sql(s, out);
  }
  return out;
}

void expect_round_trip(const std::string& text, Dialect dialect) {
  auto first = parse_statements(text, dialect);
  ASSERT_TRUE(first) << text << "\n  " << first.error().display();
  std::string printed = print_all(first->statements);
  auto second = parse_statements(printed, dialect);
  ASSERT_TRUE(second) << text << "\n  printed: " << printed << "\n  " << second.error().display();
  ASSERT_EQ(first->statements.size(), second->statements.size()) << printed;
  for (size_t i = 0; i < first->statements.size(); ++i) {
    EXPECT_TRUE(same_tree(first->statements[i], second->statements[i]))
        << text << "\n  printed: " << printed << "\n  first:  " << dump(first->statements[i])
        << "\n  second: " << dump(second->statements[i]);
  }
  EXPECT_EQ(print_all(second->statements), printed) << text;
}

TEST(Corpus, StatementsRoundTrip) {
  for (const auto& text : corpus("statements.sql")) expect_round_trip(text, Dialect::Vantrel);
}

TEST(Corpus, StatementsGiveTheSameTreeUnderTheGenericDialect) {
  for (const auto& text : corpus("statements.sql")) {
    auto ours = parse_statements(text, Dialect::Vantrel);
    auto generic = parse_statements(text, Dialect::Generic);
    ASSERT_TRUE(ours && generic) << text;
    ASSERT_EQ(ours->statements.size(), generic->statements.size()) << text;
    for (size_t i = 0; i < ours->statements.size(); ++i)
      EXPECT_TRUE(same_tree(ours->statements[i], generic->statements[i])) << text;
  }
}

TEST(Corpus, ForeignFormsParseOnlyUnderTheGenericDialect) {
  for (const auto& text : corpus("generic.sql")) {
    EXPECT_FALSE(parse_statements(text, Dialect::Vantrel)) << text;
    expect_round_trip(text, Dialect::Generic);
    EXPECT_TRUE(parse_statements_any(text)) << text;
  }
}

TEST(Corpus, ExpressionsRoundTrip) {
  for (const auto& text : corpus("expressions.sql")) {
    auto first = parse_expression(text, Dialect::Vantrel);
    ASSERT_TRUE(first) << text << "\n  " << first.error().display();
    std::string printed = print_sql(first->expr);
    auto second = parse_expression(printed, Dialect::Vantrel);
    ASSERT_TRUE(second) << printed;
    EXPECT_TRUE(same_tree(first->expr, second->expr)) << text << " -> " << printed;
    EXPECT_EQ(print_sql(second->expr), printed);
  }
}

}  // namespace
}  // namespace dz::sql::parser

namespace dz::sql::parser {
namespace {

TEST(Corpus, EveryNodePrintsOnItsOwn) {
  for (const char* file : {"statements.sql", "generic.sql"}) {
    for (const auto& text : corpus(file)) {
      auto parsed = parse_statements_any(text);
      ASSERT_TRUE(parsed) << text;
      std::vector<const Node*> work(parsed->statements.begin(), parsed->statements.end());
      while (!work.empty()) {
        const Node* n = work.back();
        work.pop_back();
        if (!n) continue;
        std::string printed = print_sql(n);
        // An empty list, and the empty tag of a $$...$$ string.
        bool may_be_empty = (n->kind == NodeKind::List && n->kids.empty()) ||
                            (n->kind == NodeKind::Ident && n->text.empty() && !n->has(flag::kQuoted));
        EXPECT_TRUE(may_be_empty || !printed.empty()) << node_kind_name(n->kind) << " in " << text;
        for (const Node* k : n->kids) work.push_back(k);
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql::parser
