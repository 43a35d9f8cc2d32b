#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sql/sort/families.hpp"
#include "sql/sort/ts_positions.hpp"

namespace dz::sql {
namespace {

TEST(Families, CatalogNames) {
  struct Trig {
    std::string table, name;
  };
  std::vector<Trig> trigs = {{"b", "a"}, {"a", "z"}, {"a", "a"}, {"a", "Z"}};
  auto t = sort_by_trigger_order(
      trigs, [](const Trig& x) -> std::string_view { return x.table; },
      [](const Trig& x) -> std::string_view { return x.name; }, nullptr);
  ASSERT_TRUE(t);
  std::string got;
  for (auto& x : *t) got += x.table + "." + x.name + " ";
  EXPECT_EQ(got, "a.Z a.a a.z b.a ");

  std::vector<std::string> names = {"\xC3\xA9t", "t1", "z", "t", "T2"};
  CancelFlag flag = CancelFlag::make();
  auto n = sort_by_name(names, [](const std::string& s) -> std::string_view { return s; }, &flag);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::vector<std::string>{"T2", "t", "t1", "z", "\xC3\xA9t"}));

  std::vector<DictionaryEntry> dict = {{"red", 2}, {"blue", 0}, {"green", 1}};
  auto d = sort_by_key_then_permute(dict, compare_dictionary_entries, nullptr);
  EXPECT_EQ((*d)[0].value + (*d)[1].value + (*d)[2].value, "bluegreenred");

  const Row r1 = {Value(), Value(), Value::text("b")}, r2 = {Value(), Value(), Value::text("a")},
            r3 = {Value(), Value(), Value::integer(1)};
  EXPECT_EQ(compare_tables_listing_rows(r1, r2), Ordering::Greater);
  EXPECT_EQ(compare_tables_listing_rows(r1, r3), Ordering::Equal);
}

TEST(Families, CandidatesAndKeys) {
  std::vector<AnnCandidate> c = {{0.5, 9, {}}, {0.5, 3, {}}, {0.25, 7, {}}, {NAN, 1, {}}, {INFINITY, 2, {}},
                                 {-0.0, 4, {}}, {0.0, 5, {}}, {-NAN, 6, {}}};
  auto s = sort_by_key_then_permute(c, compare_ann_candidates, nullptr);
  std::vector<int64_t> ids;
  for (auto& x : *s) ids.push_back(x.row_id);
  // Zeros of either sign tie (row id decides); NaNs of either sign tie above +inf.
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 5, 7, 3, 9, 2, 1, 6}));

  std::vector<VectorTopkCandidate> v = {{{}, 0.0, 0}, {{}, -0.0, 1}, {{}, 1.0, 2}, {{}, NAN, 3}, {{}, -NAN, 4},
                                        {{}, -INFINITY, 5}};
  auto vs = sort_by_key_then_permute(v, compare_vector_topk_candidates, nullptr);
  std::vector<uint64_t> ords;
  for (auto& x : *vs) ords.push_back(x.ordinal);
  EXPECT_EQ(ords, (std::vector<uint64_t>{5, 0, 1, 2, 3, 4}));

  std::vector<RankedCandidate> rc = {{5, 2}, {9, 7}, {5, -1}};
  auto r = sort_by_key_then_permute(rc, compare_ranked_candidates, nullptr);
  EXPECT_EQ((*r)[0].row_id, 7);
  EXPECT_EQ((*r)[1].row_id, -1);
  EXPECT_EQ((*r)[2].row_id, 2);

  std::vector<JoinKeyPair> pairs = {{7, 0}, {3, 1}, {7, 2}, {-1, 3}};
  CancelFlag flag = CancelFlag::make();
  auto p = sort_by_integer_key(pairs, [](const JoinKeyPair& x) { return x.key; }, &flag);
  EXPECT_EQ((*p)[0].row_position, 3u);
  EXPECT_EQ((*p)[1].row_position, 1u);
  EXPECT_EQ((*p)[2].row_position, 0u);
  EXPECT_EQ((*p)[3].row_position, 2u);

  std::vector<TermOccurrence> occ = {{0, 5, 5}, {0, 9, 9}, {1, 5, 5}};
  auto o = sort_by_key_then_permute(occ, compare_term_occurrences, &flag);
  EXPECT_EQ((*o)[0].term, 0u);
  EXPECT_EQ((*o)[1].term, 1u);
  EXPECT_EQ((*o)[2].position, 9);

  std::vector<std::vector<int>> lists = {{1, 2, 3}, {}, {4}, {5}};
  auto l = sort_posting_lists_by_length(lists, &flag);
  EXPECT_EQ(*l, (std::vector<std::vector<int>>{{}, {4}, {5}, {1, 2, 3}}));
}

TEST(TsPositions, ExactAndPrefixOperands) {
  const uint16_t ab_pos[] = {5, 1, 49155};
  const uint16_t abc_pos[] = {5};
  const uint16_t b_pos[] = {2};
  const TsLexemeView entries[] = {{"ab", ab_pos}, {"abc", abc_pos}, {"b", b_pos}};
  CancelFlag flag = CancelFlag::make();
  auto run = [&](std::string_view lexeme, uint8_t mask, bool prefix, const CancelFlag* f) {
    uint64_t steps = 0;
    return tsvector_lexeme_positions(entries, lexeme, mask, prefix, f, steps);
  };
  using W = std::vector<uint16_t>;
  EXPECT_EQ(*run("ab", 0, true, &flag), (W{1, 49155, 5}));
  EXPECT_EQ(*run("ab", 8, true, &flag), (W{49155}));
  EXPECT_EQ(*run("ab", 1, true, &flag), (W{1, 5}));
  EXPECT_EQ(*run("ab", 0, false, &flag), (W{5, 1, 49155}));
  EXPECT_EQ(*run("", 0, true, &flag), (W{1, 2, 49155, 5}));
  EXPECT_EQ(*run("abd", 0, false, &flag), W{});
  EXPECT_EQ(*run("zz", 0, true, &flag), W{});

  flag.cancel();
  EXPECT_TRUE(run("zz", 0, true, &flag).error().is_interrupted());
  EXPECT_EQ(*run("abd", 0, false, &flag), W{});  // absent plain operand: no test of the flag

  // The shared step counter polls every 256 steps.
  std::vector<uint16_t> many(1000, 7);
  const TsLexemeView big[] = {{"x", many}};
  CancelFlag late = CancelFlag::make();
  late.cancel();
  uint64_t steps = 1;  // next poll at 256
  auto r = tsvector_lexeme_positions(big, "x", 0, false, &late, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(steps, 256u);
}

// Entries whose words are read from little-endian bytes, as a stored tsvector
// holds them.
TEST(TsPositions, GenericEntriesOverStoredBytes) {
  struct ByteWords {
    const uint8_t* p;
    size_t n;
    size_t size() const { return n; }
    uint16_t operator[](size_t i) const { return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)); }
  };
  struct Entry {
    std::string_view lexeme;
    ByteWords words;
  };
  const uint8_t ab[] = {5, 0, 1, 0, 3, 0xC0};  // 5, 1, 49155
  const uint8_t abc[] = {5, 0};
  const Entry entries[] = {{"ab", {ab, 3}}, {"abc", {abc, 1}}};
  uint64_t steps = 0;
  auto r = lexeme_positions_in(
      std::span<const Entry>(entries), [](const Entry& e) { return e.lexeme; },
      [](const Entry& e) { return e.words; }, "ab", 0, true, nullptr, steps);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint16_t>{1, 49155, 5}));
  EXPECT_EQ(steps, 6u);  // two lexemes and four words looked at
}

}  // namespace
}  // namespace dz::sql
