#include <gtest/gtest.h>

#include "base/cancel_flag.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_parser.hpp"

namespace dz::sql::fts {
namespace {

using namespace testing;
using N = TsQueryNode;

TEST(TsQueryCodec, ExactBytes) {
  auto q = N::and_(N::leaf("cat"), N::not_(N::leaf("dog", true)));
  Bytes b = ok(TsQuery::encode(*q));
  EXPECT_EQ(to_hex(b), to_hex(hex("01 00 03 00 63 61 74 00 00 03 00 03 00 64 6f 67 00 01")));
  auto back = ok(TsQuery::decode(b));
  EXPECT_TRUE(back->equals(*q));

  auto p = N::phrase(N::leaf("fat"), N::leaf("rat", false, 0x0c), 2);
  EXPECT_EQ(to_hex(ok(TsQuery::encode(*p))), to_hex(hex("04 02 00 00 03 00 66 61 74 00 00 00 03 00 72 61 74 0c 00")));
  // A reader looks at bit 0 of the prefix byte only; other weight bits are kept.
  auto odd = ok(TsQuery::decode(hex("00 01 00 61 f0 fe")));
  EXPECT_FALSE(odd->prefix);
  EXPECT_EQ(odd->weight_mask, 0xf0);
}

TEST(TsQueryCodec, DecodeErrors) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid value: truncated tsquery"},
      {"00", "invalid value: truncated tsquery lex"},
      {"00 05 00 61", "invalid value: truncated tsquery lex body"},
      {"00 01 00 61 00", "invalid value: truncated tsquery lex body"},
      {"00 01 00 61 00 00 00", "invalid value: trailing tsquery bytes"},
      {"05", "invalid value: unknown tsquery tag: 5"},
      {"04 01", "invalid value: truncated phrase distance"},
      {"01 00 01 00 61 00 00", "invalid value: truncated tsquery"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(TsQuery::decode(hex(c.bytes))), c.error) << c.bytes;
}

N::Ptr nots(size_t count) {
  N::Ptr n = N::leaf("a");
  for (size_t i = 0; i < count; ++i) n = N::not_(std::move(n));
  return n;
}

// A balanced-ish tree of exactly `count` nodes (count odd), shallow.
N::Ptr tree_of(size_t count) {
  std::vector<N::Ptr> leaves;
  for (size_t i = 0; i < (count + 1) / 2; ++i) leaves.push_back(N::leaf("x"));
  while (leaves.size() > 1) {
    std::vector<N::Ptr> next;
    for (size_t i = 0; i + 1 < leaves.size(); i += 2) next.push_back(N::or_(std::move(leaves[i]), std::move(leaves[i + 1])));
    if (leaves.size() % 2) next.push_back(std::move(leaves.back()));
    leaves = std::move(next);
  }
  return std::move(leaves[0]);
}

TEST(TsQueryCodec, ComplexityLimits) {
  const std::string too_complex = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  Bytes deep63;
  auto n63 = nots(63);
  deep63 = ok(TsQuery::encode(*n63));
  EXPECT_TRUE(TsQuery::decode(deep63).has_value());
  EXPECT_EQ(err(TsQuery::encode(*nots(64))), too_complex);
  Bytes raw64(64, 0x03);
  Bytes leaf = hex("00 01 00 61 00 00");
  raw64.insert(raw64.end(), leaf.begin(), leaf.end());
  EXPECT_EQ(err(TsQuery::decode(raw64)), too_complex);

  // 4095 nodes plus a NOT on top = 4096 allowed; 4097 refused.
  auto t4096 = N::not_(tree_of(4095));
  EXPECT_EQ(t4096->count_nodes(), 4096u);
  Bytes b = ok(TsQuery::encode(*t4096));
  EXPECT_EQ(ok(TsQuery::decode(b))->count_nodes(), 4096u);
  auto t4097 = tree_of(4097);
  EXPECT_EQ(t4097->count_nodes(), 4097u);
  EXPECT_EQ(err(TsQuery::encode(*t4097)), too_complex);
  // Stored bytes of 4097 nodes: two NOTs over a 4095-node tree.
  Bytes over = hex("03 03");
  Bytes body = ok(TsQuery::encode(*tree_of(4095)));
  over.insert(over.end(), body.begin(), body.end());
  EXPECT_EQ(err(TsQuery::decode(over)), too_complex);

  EXPECT_EQ(err(TsQuery::encode(*N::leaf(std::string(65536, 'x')))),
            "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
}

TEST(TsQueryText, Forms) {
  struct Case {
    N::Ptr tree;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({N::and_(N::leaf("cat"), N::or_(N::leaf("dog"), N::leaf("fish"))), "'cat' & ('dog' | 'fish')"});
  cases.push_back({N::or_(N::leaf("cat"), N::leaf("dog")), "('cat' | 'dog')"});
  cases.push_back({N::not_(N::and_(N::leaf("cat"), N::leaf("dog"))), "!'cat' & 'dog'"});
  cases.push_back({N::phrase(N::leaf("a"), N::leaf("b"), 1), "'a' <-> 'b'"});
  cases.push_back({N::phrase(N::leaf("a"), N::leaf("b"), 3), "'a' <3> 'b'"});
  cases.push_back({N::phrase(N::leaf("a"), N::leaf("b"), 0), "'a' <0> 'b'"});
  cases.push_back({N::leaf("dog", true, 12), "'dog':*AB"});
  cases.push_back({N::leaf("dog", false, 1), "'dog':D"});
  cases.push_back({N::leaf("dog", false, 16), "'dog':"});
  cases.push_back({N::leaf("it's"), "'it's'"});
  cases.push_back({N::leaf("a\xff" "b"), "'a\xEF\xBF\xBD" "b'"});
  for (const Case& c : cases) EXPECT_EQ(c.tree->to_text(), c.text);
  EXPECT_EQ(tsquery_to_text(hex("05")), "<invalid tsquery>");
}

TEST(TsQueryJoin, PairwiseShapeAndLimits) {
  std::vector<N::Ptr> five;
  for (const char* s : {"a", "b", "c", "d", "e"}) five.push_back(N::leaf(s));
  auto joined = ok(tsquery_join_pairwise(std::move(five), &N::and_));
  EXPECT_EQ(joined->to_text(), "'a' & 'b' & 'c' & 'd' & 'e'");
  ASSERT_EQ(joined->kind, N::Kind::And);
  EXPECT_EQ(joined->right->lexeme, "e");
  EXPECT_EQ(joined->left->left->right->lexeme, "b");
  EXPECT_EQ(joined->count_nodes(), 9u);
  std::vector<std::string> many(2049, "x");
  EXPECT_EQ(err(tsquery_and_of_lexemes(many)),
            "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
  EXPECT_TRUE(tsquery_and_of_lexemes(std::vector<std::string>(2048, "x")).has_value());
  EXPECT_EQ(err(tsquery_and_of_lexemes({})), "invalid value: tsquery would be empty (input had only stop-words?)");
  EXPECT_EQ(ok(tsquery_join_pairwise({}, &N::or_)), nullptr);
}

// The parser: accepted texts with their tree text, refused ones with the message.
TEST(TsQueryParser, AcceptTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a&b", "'a' & 'b'"},
      {" a & b ", "'a' & 'b'"},
      {"!a <-> b", "!'a' <-> 'b'"},
      {"a <-> (!b)", "'a' <-> !'b'"},
      {"a | b & c", "('a' | 'b' & 'c')"},
      {"a & b | c & d", "('a' & 'b' | 'c' & 'd')"},
      {"a | b | c", "(('a' | 'b') | 'c')"},
      {"a <-> b <2> c", "'a' <-> 'b' <2> 'c'"},
      {"a <007> b", "'a' <7> 'b'"},
      {"a <16383> b", "'a' <16383> 'b'"},
      {"'new york' & city", "'new york' & 'city'"},
      {"cat:*", "'cat':*"},
      {"cat:Ab", "'cat':AB"},
      {"cat:*d", "'cat':*D"},
      {"cat:", "'cat'"},
      {"caf\xC3\xA9 & \xE6\x9D\xB1\xE4\xBA\xAC", "'caf\xC3\xA9' & '\xE6\x9D\xB1\xE4\xBA\xAC'"},
      {"_", "'_'"},
      {"fat & (rat | cat:*) & !dog <2> mouse", "'fat' & ('rat' | 'cat':*) & !'dog' <2> 'mouse'"},
  };
  for (auto [text, expect] : cases) {
    auto r = parse_tsquery(text, nullptr);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ((*r)->to_text(), expect) << text;
  }
  // Shapes the text form cannot show.
  auto not_phrase = ok(parse_tsquery("!a <-> b", nullptr));
  EXPECT_EQ(not_phrase->kind, N::Kind::Not);
  EXPECT_EQ(not_phrase->left->kind, N::Kind::Phrase);
}

TEST(TsQueryParser, RefuseTable) {
  const std::string too_complex = "tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  std::string paren63 = std::string(63, '(') + "a" + std::string(63, ')');
  std::string paren64 = std::string(64, '(') + "a" + std::string(64, ')');
  std::string chain63 = "a", chain64 = "a";
  for (int i = 0; i < 63; ++i) chain63 += " | a";
  chain64 = chain63 + " | a";
  std::string phrase64 = "a";
  for (int i = 0; i < 64; ++i) phrase64 += " <-> a";
  std::string bang64 = std::string(64, '!') + "a";
  std::string bang63 = std::string(63, '!') + "a";
  EXPECT_TRUE(parse_tsquery(paren63, nullptr).has_value());
  EXPECT_TRUE(parse_tsquery(chain63, nullptr).has_value());
  EXPECT_TRUE(parse_tsquery(bang63, nullptr).has_value());

  const std::pair<std::string, std::string> cases[] = {
      {"", "expected lexeme at: "},
      {"   ", "expected lexeme at: "},
      {"a b", "unexpected trailing input in tsquery: b"},
      {"a-b", "unexpected trailing input in tsquery: -b"},
      {"a <-> !b", "expected lexeme at: !b"},
      {"a <0> b", "phrase distance 0 out of range 1..=16383"},
      {"a <16384> b", "phrase distance 16384 out of range 1..=16383"},
      {"a <70000> b", "invalid phrase distance: 70000"},
      {"a <5 b", "expected '>' after distance"},
      {"a <x> b", "expected distance after '<' in phrase op"},
      {"a <", "expected distance after '<' in phrase op"},
      {"a <-x b", "expected '<->' phrase op"},
      {"''", "empty lexeme in tsquery"},
      {"'abc", "unterminated quoted lexeme in tsquery"},
      {"ab'c", "unexpected trailing input in tsquery: 'c"},
      {"cat:x", "unexpected trailing input in tsquery: x"},
      {"(a | b", "missing closing paren"},
      {"a & ", "expected lexeme at: "},
      {paren64, too_complex},
      {chain64, too_complex},
      {phrase64, too_complex},
      {bang64, too_complex},
      {std::string(65536, 'w'), "FTS lexeme is 65536 bytes; the maximum is 65535"},
      {"'" + std::string(65536, 'w') + "'", "FTS lexeme is 65536 bytes; the maximum is 65535"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(err(parse_tsquery(text, nullptr)), "invalid value: " + message) << text.substr(0, 80);
}

TEST(TsQueryParser, TooManyNodesInsideTheChainLimits) {
  // 51 groups of 81 nodes joined by 50 ANDs: no chain is too long and no
  // node too high, but the query has 4181 nodes.
  std::string group = "(a";
  for (int i = 0; i < 40; ++i) group += "|a";
  group += ")";
  std::string text = group;
  for (int i = 0; i < 50; ++i) text += "&" + group;
  EXPECT_EQ(err(parse_tsquery(text, nullptr)),
            "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
}

TEST(TsQueryParser, CancelFlag) {
  CancelFlag flag = CancelFlag::make();
  EXPECT_TRUE(parse_tsquery("a & b", &flag).has_value());
  flag.cancel();
  EXPECT_EQ(err(parse_tsquery("a & b", &flag)), "storage error: the operation was cancelled");
  EXPECT_EQ(err(TsQuery::decode_cancellable(hex("00 01 00 61 00 00"), &flag)),
            "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::fts
