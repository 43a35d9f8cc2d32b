#include <gtest/gtest.h>

#include <random>

#include "eval_harness.hpp"
#include "sql/eval/collate.hpp"
#include "sql/eval/like.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

TEST(Like, Cases) {
  Harness h;
  const testing::Case cases[] = {
      {"'ABC' LIKE 'abc'", "boolean:TRUE"},
      {"'abc' ILIKE 'ABC'", "boolean:TRUE"},
      {"'É' LIKE 'é'", "boolean:FALSE"},
      {"'' LIKE ''", "boolean:TRUE"},
      {"'' LIKE '%%'", "boolean:TRUE"},
      {"'' LIKE '_'", "boolean:FALSE"},
      {"'abc' LIKE 'a%c%'", "boolean:TRUE"},
      {"'aXbXc' LIKE '%b%c'", "boolean:TRUE"},
      {"'abcbd' LIKE '%bd'", "boolean:TRUE"},
      {"'10%' LIKE '10!%' ESCAPE '!'", "boolean:TRUE"},
      {"'10x' LIKE '10!%' ESCAPE '!'", "boolean:FALSE"},
      {"'a!' LIKE 'a!' ESCAPE '!'", "boolean:TRUE"},
      {"'x' LIKE NULL", "null:NULL"},
      {"5 LIKE 'a'", "error: type mismatch: expected TEXT, got INTEGER"},
      {"NULL LIKE 5", "null:NULL"},
      {"'a' LIKE 'a' ESCAPE '!!'", "error: invalid value: ESCAPE must be a single character"},
      {"'abc' NOT LIKE 'a%'", "boolean:FALSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  const Value null_escape, int_escape = Value::integer(1);
  EXPECT_TRUE(sql_like_match(Value::text("x"), Value::text("a"), &null_escape, false)->is_null());
  EXPECT_EQ(sql_like_match(Value::text("x"), Value::text("a"), &int_escape, false).error().display(),
            "type mismatch: expected TEXT, got non-text");
  auto like = [](const std::string& p) { return sql_like_match(Value::text("x"), Value::text(p), nullptr, false); };
  EXPECT_TRUE(like(std::string(10000, '%')).has_value());
  auto too_long = like(std::string(9999, '%') + "\xC3\xA9");  // 10001 bytes, 10000 characters
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "invalid value: LIKE pattern too long (10001 chars, max 10000)");
}

// Naive reference: full backtracking over code points.
bool naive_like(const std::u32string& t, size_t ti, const std::u32string& p, size_t pi, char32_t esc) {
  auto fold = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  if (pi == p.size()) return ti == t.size();
  const char32_t c = p[pi];
  if (c == esc && pi + 1 < p.size()) {
    return ti < t.size() && fold(t[ti]) == fold(p[pi + 1]) && naive_like(t, ti + 1, p, pi + 2, esc);
  }
  if (c == '%') {
    for (size_t k = ti; k <= t.size(); ++k) {
      if (naive_like(t, k, p, pi + 1, esc)) return true;
    }
    return false;
  }
  if (c == '_') return ti < t.size() && naive_like(t, ti + 1, p, pi + 1, esc);
  return ti < t.size() && fold(t[ti]) == fold(c) && naive_like(t, ti + 1, p, pi + 1, esc);
}

TEST(Like, RandomPatternsMatchNaiveMatcher) {
  std::mt19937_64 rng(99);
  const char32_t alphabet[] = {U'a', U'B', U'%', U'_', U'!', U'b', U'A', U'\u00e9'};
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  for (int i = 0; i < 200000; ++i) {
    std::u32string t, p;
    const size_t tn = rng() % 8, pn = rng() % 8;
    // Every other case stays ASCII, which takes the byte path.
    const size_t letters = i % 2 == 0 ? 7 : 8;
    for (size_t k = 0; k < tn; ++k) t.push_back(alphabet[rng() % letters]);
    for (size_t k = 0; k < pn; ++k) p.push_back(alphabet[rng() % letters]);
    const std::vector<char32_t> tv(t.begin(), t.end()), pv(p.begin(), p.end());
    const bool use_escape = rng() % 2 == 0;
    const bool want = naive_like(t, 0, p, 0, use_escape ? U'!' : char32_t(-1));
    ASSERT_EQ(like_match_code_points(tv, pv, use_escape ? '!' : -1), want)
        << utf8(t) << " LIKE " << utf8(p) << " esc=" << use_escape;
    const Value escape = Value::text("!");
    auto r = sql_like_match(Value::text(utf8(t)), Value::text(utf8(p)), use_escape ? &escape : nullptr, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->as_bool(), want) << utf8(t) << " LIKE " << utf8(p) << " esc=" << use_escape;
  }
}

TEST(Collation, ColumnAndExplicitCollations) {
  Harness h;
  h.set_columns({{"b", Collation::Binary}, {"n", Collation::NoCase}, {"r", Collation::Rtrim}},
                {Value::text("abc"), Value::text("ABC"), Value::text("a ")});
  const testing::Case cases[] = {
      {"'abc' = 'ABC' COLLATE NOCASE", "boolean:TRUE"},
      {"'abc' < 'ABD' COLLATE NOCASE", "boolean:TRUE"},
      {"'a ' = 'a' COLLATE RTRIM", "boolean:TRUE"},
      {"n = 'abc'", "boolean:TRUE"},
      {"n = 1", "boolean:FALSE"},
      {"b = n", "boolean:FALSE"},
      {"n = b", "boolean:TRUE"},
      {"b COLLATE BINARY = n", "boolean:FALSE"},
      {"r = 'a'", "boolean:TRUE"},
      {"n IN ('x', 'abc')", "boolean:TRUE"},
      {"n BETWEEN 'abb' AND 'abd'", "boolean:TRUE"},
      {"CASE n WHEN 'abc' THEN 1 ELSE 2 END", "integer:1"},
      {"n IS NOT DISTINCT FROM 'abc'", "boolean:TRUE"},
      {"GREATEST(n, 'abd')", "text:abd"},
      {"MAX(n, 'abc')", "text:ABC"},
      {"x", "error: column 'x' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(Collation, ExplicitAndImplicitLookups) {
  Harness h;
  const std::pair<const char*, uint8_t> explicit_cases[] = {
      {"(a COLLATE NOCASE) = b", 1},
      {"a = (b COLLATE RTRIM)", 2},
      {"CASE WHEN x THEN y ELSE z COLLATE NOCASE END", 1},
      {"COALESCE(a, b COLLATE RTRIM, c COLLATE NOCASE)", 2},
      {"a IN (SELECT b COLLATE NOCASE FROM t)", 255},
      {"a LIKE (b COLLATE NOCASE)", 1},
      {"1 + 2", 255},
  };
  for (const auto& [text, want] : explicit_cases) {
    auto e = h.parse(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(expr_explicit_collation(*e), want) << text;
  }
  ColumnMap map(std::vector<ColumnMap::Column>{{"iv", Collation::IntervalLength}, {"n", Collation::NoCase}});
  EXPECT_EQ(expr_collation(*h.parse("CAST(iv AS TEXT)"), &map), 255);
  EXPECT_EQ(expr_collation(*h.parse("CAST(iv AS INTERVAL)"), &map), 3);
  EXPECT_EQ(expr_collation(*h.parse("n"), &map), 1);
  EXPECT_EQ(expr_collation(*h.parse("missing"), &map), 255);
  EXPECT_EQ(comparison_collation(*h.parse("'a'"), *h.parse("n"), &map), 1);
  EXPECT_EQ(comparison_collation(*h.parse("iv"), *h.parse("n"), &map), 255);
}

TEST(ColumnMap, Resolution) {
  ColumnMap m(std::vector<ColumnMap::Column>{{"a.x", Collation::Binary}, {"b.x", Collation::Binary}});
  EXPECT_EQ(m.resolve("x").error().display(), "column 'x' is ambiguous");
  EXPECT_EQ(*m.resolve_qualified("a", "x"), 0u);
  EXPECT_EQ(m.resolve_qualified("c", "x").error().display(), "column 'c.x' not found");
  ColumnMap t(std::vector<ColumnMap::Column>{{"t.x", Collation::Binary}, {"x", Collation::Binary}});
  EXPECT_EQ(*t.resolve("x"), 1u);
  EXPECT_EQ(*t.resolve_qualified("t", "x"), 0u);
  ColumnMap d(std::vector<ColumnMap::Column>{{"x", Collation::Binary}, {"x", Collation::Binary}});
  EXPECT_EQ(d.resolve_qualified("t", "x").error().display(), "column 't.x' is ambiguous");
  ColumnMap c(std::vector<ColumnMap::Column>{{"Name", Collation::NoCase}, {"s.t.y", Collation::Binary}});
  EXPECT_EQ(*c.resolve("name"), 0u);
  EXPECT_FALSE(c.resolve("Name").has_value());
  EXPECT_EQ(*c.resolve("y"), 1u);
  EXPECT_TRUE(c.has_collated_column());
  EXPECT_FALSE(ColumnMap().resolve("a").has_value());
}

// Both layouts (scanned small maps, hashed large ones) against the lookup
// rules written out over plain lists.
TEST(ColumnMap, RandomNamesMatchAReferenceResolver) {
  std::mt19937_64 rng(3);
  const char* parts[] = {"a", "b", "t", "x", "A", "T"};
  auto name = [&] {
    std::string n = parts[rng() % 6];
    for (size_t k = rng() % 3; k > 0; --k) n += std::string(".") + parts[rng() % 6];
    return n;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<ColumnMap::Column> cols;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) cols.push_back({name(), Collation::Binary});
    const ColumnMap map(cols);
    auto find = [&](bool full, const std::string& key) -> std::optional<std::pair<size_t, bool>> {
      std::optional<std::pair<size_t, bool>> hit;
      for (size_t i = 0; i < cols.size(); ++i) {
        std::string k = lower(cols[i].name);
        if (!full && k.rfind('.') != std::string::npos) k = k.substr(k.rfind('.') + 1);
        if (k != key) continue;
        if (hit) hit->second = true; else hit = std::pair{i, false};
      }
      return hit;
    };
    for (int q = 0; q < 20; ++q) {
      const std::string key = lower(name());
      auto hit = find(true, key);
      if (!hit) hit = find(false, key);
      auto got = map.resolve(key);
      if (!hit) {
        ASSERT_TRUE(!got && got.error().is(SqlError::Kind::ColumnNotFound)) << key;
      } else if (hit->second) {
        ASSERT_TRUE(!got && got.error().is(SqlError::Kind::AmbiguousColumn)) << key;
      } else {
        ASSERT_TRUE(got.has_value()) << key;
        ASSERT_EQ(*got, hit->first) << key;
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql
