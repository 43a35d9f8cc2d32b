// The planner's rules, read back as a short description of each path.
#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "sql/access/access_path.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/debug_render.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

std::string op_text(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::GtEq: return ">=";
    default: return "?";
  }
}

std::string describe(const AccessPath& path) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, path::FullScan>) {
          return "full";
        } else if constexpr (std::is_same_v<T, path::PkLookup>) {
          std::string s = "lookup";
          for (const Value& v : p.key_values) s += " " + debug_string(v);
          return s + (p.exact ? " exact" : "");
        } else if constexpr (std::is_same_v<T, path::PkPrefix>) {
          std::string s = "prefix";
          for (const Value& v : p.prefix_values) s += " " + debug_string(v);
          return s;
        } else if constexpr (std::is_same_v<T, path::PkRange>) {
          std::string s = "range";
          for (const RangeBound& b : p.bounds) s += " " + op_text(b.op) + debug_string(b.value);
          return s + (p.exact ? " exact" : "");
        } else if constexpr (std::is_same_v<T, path::IndexScan>) {
          std::string s = "index " + p.index_name + " eq=" + std::to_string(p.eq_count);
          for (const RangeBound& b : p.bounds) s += " " + op_text(b.op) + debug_string(b.value);
          return s + (p.exact ? " exact" : "");
        } else if constexpr (std::is_same_v<T, path::PkList>) {
          std::string s = "list";
          for (const int64_t k : p.keys) s += " " + std::to_string(k);
          return s;
        } else if constexpr (std::is_same_v<T, path::KeyList>) {
          std::string s = "keys";
          for (const path::KeyProbes& part : p.parts) {
            s += " " + (part.index_name.empty() ? std::string("table") : part.index_name) + ":" +
                 std::to_string(part.prefixes.size());
          }
          return s;
        } else {
          return "inverted " + std::to_string(p.probe_keys.size()) + (p.recheck ? " recheck" : "");
        }
      },
      path);
}

TableSchema t_table() {
  return make_table("t",
                    {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                     column("b", ValueKind::Text), column("c", ValueKind::Real), column("g", ValueKind::Integer)},
                    {0}, {btree_index("ab", {1, 2})});
}

std::string plan_of(const TableSchema& t, const std::string& where, bool inverted = true) {
  const Expr e = parse_expr(where);
  return describe(plan_access_path(t, &e, inverted));
}

TEST(AccessPlanner, RulesOnASingleIntegerKey) {
  const TableSchema t = t_table();
  struct Case {
    const char* where;
    const char* path;
  } cases[] = {
      {"id = 7", "lookup Integer(7) exact"},
      {"id = 5.0", "lookup Integer(5) exact"},
      {"id = 5 AND b = 'x'", "lookup Integer(5)"},
      {"id = 1 AND id = 2", "lookup Integer(2)"},
      {"7 = id", "lookup Integer(7) exact"},
      {"id = 5.5", "full"},
      {"id = 9007199254740992.0", "full"},
      {"id > 2.5", "range >=Integer(3) exact"},
      {"id <= 2.5", "range <Integer(3) exact"},
      {"10 < id", "range >Integer(10) exact"},
      {"id BETWEEN 3 AND 7", "range >=Integer(3) <=Integer(7) exact"},
      {"id > 3 AND c = 1", "range >Integer(3)"},
      {"id < 1e30", "full"},
      {"a = 1 AND b > 'x' AND b < 'z'", "index ab eq=1 >Text(\"x\") <Text(\"z\")"},
      {"a = 1", "index ab eq=1 exact"},
      {"a <> 1", "full"},
      {"c = 1", "full"},
      {"b = 'x'", "full"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(t, c.where), c.path) << c.where;
}

// `pk IN (constants)` reads the listed keys (NULLs dropped, exact
// conversions taken); lists on a key prefix or an index lead column read
// their entries, an OR of lists with roads reads their union; every other
// IN shape is left to the rules that would apply without it.
TEST(AccessPlanner, IntegerKeyLists) {
  const TableSchema t = t_table();
  std::string long_list = "id IN (";
  std::string long_keys = "list";
  for (int k = 40; k >= 0; k -= 2) {
    long_list += std::to_string(k) + (k > 0 ? ", " : ")");
  }
  for (int k = 0; k <= 40; k += 2) long_keys += " " + std::to_string(k);
  struct Case {
    std::string where;
    std::string path;
  } cases[] = {
      {"id IN (5, 3, 5, 0)", "list 0 3 5"},
      {"a = 1 AND id IN (2, 1)", "list 1 2"},  // ahead of the index rule
      {"id IN (2, 1) AND id > 1", "list 1 2"},
      {"id IN (2, 1) AND id = 4", "lookup Integer(4)"},  // a single key still wins
      {"t.id IN (9)", "list 9"},
      {"id IN ($1, 8)", "list 4 8"},
      {long_list, long_keys},
      {long_list + " AND b = 'x'", long_keys},
      {"id IN (1, NULL)", "list 1"},
      {"id IN (NULL)", "list"},
      {"id IN (1, 2.0)", "list 1 2"},
      {"id IN (1, 2.5)", "full"},
      {"id IN (1, '2')", "full"},
      {"id = ANY($1)", "full"},  // no array: the general road reports it
      {"id = ANY($2)", "list 2 5"},
      {"a = ANY($2)", "keys ab:2"},
      {"id = ANY(ARRAY[3, 1, 3])", "list 1 3"},
      {"id <> ANY(ARRAY[3, 1, 3])", "full"},
      {"id IN (1, a)", "full"},
      {"id IN ($3)", "full"},
      {"id NOT IN (1, 2)", "full"},
      {"a IN (1, 2, 1)", "keys ab:2"},
      {"b IN ('x')", "full"},
      {"id IN (1, 2) OR a = 1", "keys table:2 ab:1"},
      {"id IN (1, 2) OR b = 'x'", "full"},
      {"a = 1 AND id IN (1, NULL)", "list 1"},
      {"id + 0 IN (1, 2)", "full"},
  };
  set_thread_parameters({Value::integer(4), Value::array({Value::integer(5), Value::null(), Value::real(2.0)})});
  for (const Case& c : cases) EXPECT_EQ(plan_of(t, c.where), c.path) << c.where;
  set_thread_parameters({});

  // Keys that are not one INTEGER column keep their rules.
  const TableSchema text_key = make_table("s", {column("k", ValueKind::Text, false)}, {0});
  EXPECT_EQ(plan_of(text_key, "k IN ('a', 'b')"), "keys table:2");
  EXPECT_EQ(plan_of(text_key, "k IN ('a', 1)"), "full");
  const TableSchema pair_key = make_table(
      "p", {column("x", ValueKind::Integer, false), column("y", ValueKind::Integer, false)}, {0, 1});
  EXPECT_EQ(plan_of(pair_key, "x IN (1, 2)"), "keys table:2");
  EXPECT_EQ(plan_of(pair_key, "y IN (1, 2)"), "full");
  // After leading key columns fixed by equalities, a list reads its keys.
  EXPECT_EQ(plan_of(pair_key, "x = 3 AND y IN (1, 2, 1)"), "keys table:2");
  EXPECT_EQ(plan_of(pair_key, "x = 3 AND y IN (1, 'a')"), "prefix Integer(3)");
  const TableSchema triple_key = make_table(
      "q", {column("r", ValueKind::Integer, false), column("k", ValueKind::Text, false), column("m", ValueKind::Text, false)},
      {0, 1, 2}, {btree_index("qm", {2})});
  EXPECT_EQ(plan_of(triple_key, "r = 1 AND k = 'a' AND m IN ('x', 'y')"), "keys table:2");
  EXPECT_EQ(plan_of(triple_key, "k = 'a' AND r = 1 AND m IN ('x')"), "keys table:1");
  EXPECT_EQ(plan_of(triple_key, "r = 1 AND k IN ('a', 'b')"), "keys table:2");
  EXPECT_EQ(plan_of(triple_key, "r = 1 AND m IN ('x', 'y')"), "keys qm:2");  // not next in the key: the index
  EXPECT_EQ(plan_of(triple_key, "r = 1 AND k = 'a' AND m = 'x'"), "lookup Integer(1) Text(\"a\") Text(\"x\") exact");
  const TableSchema keyless = make_table("k", {column("x", ValueKind::Integer)}, {});
  EXPECT_EQ(plan_of(keyless, "x IN (1, 2)"), "full");

  set_pk_list_lookups(false);
  EXPECT_EQ(plan_of(t, "id IN (5, 3)"), "full");
  EXPECT_EQ(plan_of(t, "a = 1 AND id IN (5, 3)"), "index ab eq=1");
  set_pk_list_lookups(true);
}

TEST(AccessPlanner, CompositeKeysIndexesAndParameters) {
  const TableSchema p = make_table(
      "p", {column("x", ValueKind::Integer, false), column("y", ValueKind::Integer, false), column("z", ValueKind::Integer)},
      {0, 1}, {btree_index("zx", {2}), btree_index("zu", {2}, true)});
  EXPECT_EQ(plan_of(p, "x = 1"), "prefix Integer(1)");
  EXPECT_EQ(plan_of(p, "x = 1 AND y = 2"), "lookup Integer(1) Integer(2) exact");
  EXPECT_EQ(plan_of(p, "x = CAST(1 AS INTEGER)"), "prefix Integer(1)");
  EXPECT_EQ(plan_of(p, "x = 2 - 1 AND y = abs(-2)"), "lookup Integer(1) Integer(2) exact");
  EXPECT_EQ(plan_of(p, "x = 1 / 0"), "full");
  EXPECT_EQ(plan_of(p, "x = 1 AND z = 3"), "index zu eq=1");  // any index wins over a prefix; unique first

  const TableSchema nocase = make_table(
      "n", {collated(column("k", ValueKind::Text, false), Collation::NoCase), column("v", ValueKind::Integer)}, {0});
  EXPECT_EQ(plan_of(nocase, "k = 'a'"), "full");
  EXPECT_EQ(plan_of(nocase, "k > 'a'"), "full");

  const TableSchema t = t_table();
  set_thread_parameters({Value::integer(4)});
  EXPECT_EQ(plan_of(t, "id = $1"), "lookup Integer(4) exact");
  EXPECT_EQ(plan_of(t, "id = $2"), "full");  // beyond the bound values: unusable, no error
  set_thread_parameters({});
}

// An index scan is exact (its rows skip the WHERE) only when every conjunct
// is an equality its prefix fixes with a value of the column's own kind, on
// an INTEGER or binary-collated TEXT column. Rows are pinned against brute
// force by the differential test.
TEST(AccessPlanner, ExactIndexScans) {
  const TableSchema t = make_table(
      "x",
      {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer), column("b", ValueKind::Text),
       column("c", ValueKind::Real), column("g", ValueKind::Integer)},
      {0}, {btree_index("ab", {1, 2}), btree_index("cc", {3})});
  set_thread_parameters({Value::integer(4), Value::text("k"), Value::real(4.0)});
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1", "index ab eq=1 exact"},
      {"a = 1 AND b = 'x'", "index ab eq=2 exact"},
      {"b = 'x' AND a = 1", "index ab eq=2 exact"},
      {"a = $1 AND b = $2", "index ab eq=2 exact"},
      {"a = 1 AND g = 2", "index ab eq=1"},           // a conjunct the index does not fix
      {"a = 1 AND a = 2", "index ab eq=1"},           // the second equality is left to the WHERE
      {"a = 1 AND b > 'x'", "index ab eq=1 >Text(\"x\")"},  // a range
      {"a = $3", "index ab eq=1"},                    // a REAL converted to the key's INTEGER
      {"c = 1.5", "index cc eq=1"},                   // REAL keys: zeros and NaN
  };
  for (const auto& [where, want] : cases) EXPECT_EQ(plan_of(t, where), want) << where;
  set_thread_parameters({});
}

// A list road is exact (its rows skip the WHERE) when its list is the whole
// WHERE, or the rest is a range of the single primary key that bounds each
// value's walk; the values may be computed from parameters, which read the
// same on every row. Rows are pinned by the index-entry golden.
TEST(AccessPlanner, ExactKeyLists) {
  const TableSchema t = make_table(
      "x", {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer), column("g", ValueKind::Integer)},
      {0}, {btree_index("aa", {1})});
  const auto exactness = [&](const char* where) -> std::string {
    const Expr e = parse_expr(where);
    const AccessPath path = plan_access_path(t, &e, true);
    if (const auto* list = std::get_if<path::KeyList>(&path)) return list->exact ? "keys exact" : "keys";
    if (const auto* list = std::get_if<path::PkList>(&path)) return list->exact ? "list exact" : "list";
    return describe(path);
  };
  set_thread_parameters({Value::integer(4)});
  const std::pair<const char*, const char*> cases[] = {
      {"a IN (1, 2)", "keys exact"},
      {"a IN ($1, $1 + 1, $1 * 2)", "keys exact"},
      {"a IN (1, 2) AND id < 9", "keys exact"},
      {"id >= $1 AND a IN ($1, $1 + 1) AND id < $1 + 90", "keys exact"},
      {"a IN (1, 2) AND id BETWEEN 3 AND 9", "keys exact"},
      {"a IN (1, 2) AND id < 9 AND g = 1", "keys"},            // a conjunct no key decides
      {"a IN (1, 2) AND a IN (2, 3) AND id < 9", "keys"},      // the second list is the WHERE's
      {"x.a IN (1, 2) AND id < 9", "keys"},                    // a qualifier is the evaluator's to check
      {"a IN (1, 2) AND id < 9 AND id + 0 < 5", "keys"},
      {"id IN ($1 + 1, 7)", "list exact"},
      {"id IN ($1 + 1, 7) AND g = 1", "list"},
  };
  for (const auto& [where, want] : cases) EXPECT_EQ(exactness(where), want) << where;
  set_thread_parameters({});
}

TEST(AccessPlanner, ExpressionPartialAndInvertedIndexes) {
  const TableSchema t = make_table(
      "e",
      {column("id", ValueKind::Integer, false), column("name", ValueKind::Text), column("doc", ValueKind::Jsonb),
       column("d", ValueKind::Integer)},
      {0},
      {expression_index("lname", "LOWER(name)"), partial(btree_index("dd", {3}), "d IS NOT NULL"),
       inverted_index("gin", 2, InvertedIndexKind::Kind::Gin)});
  EXPECT_EQ(plan_of(t, "lower(NAME) = 'x'"), "index lname eq=1");
  EXPECT_EQ(plan_of(t, "d > 5"), "index dd eq=0 >Integer(5)");
  EXPECT_EQ(plan_of(t, "d IS NULL"), "full");
  EXPECT_EQ(plan_of(t, "doc @> '{\"a\": 1}'::jsonb"), "inverted 1 recheck");
  EXPECT_EQ(plan_of(t, "doc @> '{\"a\": 1}'::jsonb", false), "full");
  EXPECT_EQ(plan_of(t, "doc @> '{\"a\": 1}'::jsonb AND d = 1"), "index dd eq=1");
}

}  // namespace
}  // namespace dz::sql
