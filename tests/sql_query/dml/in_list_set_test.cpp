// Long IN lists of bound values and literals (`col IN ($1, ..., $n) AND
// ...`, the list not the whole WHERE) are searched in a set built once per
// run. On seeded tables and lists (NULLs, duplicates, NOT IN, operands of
// every column type, items of other types, parameters and literals mixed)
// every answer must be the item-by-item road's, and SQLite's where the
// list's items are of the operand's own type; and a run builds each list's
// set once and compares no long list item by item.
#include <fmt/format.h>

#include <random>

#include "dml_fixture.hpp"
#include "sql/eval/in_list_set.hpp"
#include "sql/eval/session.hpp"
#include "sqlite_lines.hpp"

namespace dz::sql::dml_testing {
namespace {

using Rng = std::mt19937_64;

int pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

class InListSets : public ::testing::Test {
 protected:
  void TearDown() override { set_in_list_sets(true); }
};

// One item: its value when bound and its constant.
struct Item {
  Value value;
  std::string sql;
};

Item own_item(Rng& rng, bool text) {
  const int n = pick(rng, 0, 70);
  if (pick(rng, 0, 15) == 0) return {Value::null(), "NULL"};
  if (text) return {Value::text(fmt::format("s{}", n)), fmt::format("'s{}'", n)};
  return {Value::integer(n), std::to_string(n)};
}

Item any_item(Rng& rng) {
  const int n = pick(rng, 0, 70);
  switch (pick(rng, 0, 5)) {
    case 0: return {Value::real(n), fmt::format("{}.0", n)};
    case 1: return {Value::real(n + 0.5), fmt::format("{}.5", n)};
    case 2: return {Value::text(std::to_string(n)), fmt::format("'{}'", n)};
    case 3: return own_item(rng, true);
    default: return own_item(rng, false);
  }
}

struct Operand {
  const char* sql;
  bool text;
};
constexpr Operand kOperands[] = {{"id", false}, {"x", false}, {"x + 1", false}, {"s", true},
                                 {"s || ''", true}, {"r", false}};
constexpr const char* kOthers[] = {"", " AND id % 3 <> 1", " AND x IS NOT NULL", " OR id < 4"};

TEST_F(InListSets, AnswerAsItemByItemAndSqlite) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    Rng rng(seed);
    DmlDb db;
    Sqlite lite;
    const std::string schema = "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT, r REAL)";
    db.ok(schema);
    lite.exec(schema);
    for (int id = 0; id < 150; ++id) {
      auto maybe = [&](std::string v) { return pick(rng, 0, 7) == 0 ? std::string("NULL") : v; };
      const std::string insert =
          fmt::format("INSERT INTO t VALUES ({}, {}, {}, {})", id, maybe(std::to_string(pick(rng, 0, 70))),
                      maybe(fmt::format("'s{}'", pick(rng, 0, 70))), maybe(fmt::format("{}.5", pick(rng, 0, 70))));
      db.ok(insert);
      lite.exec(insert);
    }
    db.commit();
    for (int round = 0; round < 40; ++round) {
      const Operand& operand = kOperands[pick(rng, 0, 5)];
      // A list of the operand's own type, else of any types (no SQLite:
      // its affinities convert across types).
      const bool own = operand.sql[0] != 'r' && pick(rng, 0, 2) != 0;
      const int count = pick(rng, 0, 4) == 0 ? pick(rng, 1, 15) : pick(rng, 16, 90);
      std::vector<Value> params;
      std::string bound, constant;
      for (int i = 0; i < count; ++i) {
        const Item item = own ? own_item(rng, operand.text) : any_item(rng);
        const char* comma = i ? ", " : "";
        constant += comma + item.sql;
        if (pick(rng, 0, 4) == 0) {
          bound += comma + item.sql;
        } else {
          params.push_back(item.value);
          bound += fmt::format("{}${}", comma, params.size());
        }
      }
      const char* in = pick(rng, 0, 3) == 0 ? " NOT IN (" : " IN (";
      const char* other = kOthers[pick(rng, 0, 3)];
      const std::string where = std::string(operand.sql) + in + "{})" + other;
      for (const char* shape : {"SELECT id FROM t WHERE {} ORDER BY id", "SELECT count(*) FROM t WHERE {}"}) {
        const std::string q = fmt::format(fmt::runtime(shape), fmt::format(fmt::runtime(where), bound));
        const Lines by_set = lines_of(db.run(q, params));
        set_in_list_sets(false);
        const Lines by_items = lines_of(db.run(q, params));
        set_in_list_sets(true);
        const std::string context = fmt::format("seed {} round {}: {}", seed, round, q);
        EXPECT_EQ(by_set, by_items) << context;
        if (own) {
          const std::string lq = fmt::format(fmt::runtime(shape), fmt::format(fmt::runtime(where), constant));
          EXPECT_EQ(by_set, lite.rows(lq)) << context;
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// 300 bound values tested against 3,000 rows: one set per list per run,
// and no long list compared item by item; the item-by-item road, for
// contrast, walks a list per row it tests.
TEST_F(InListSets, OneSetPerRunAndNoItemWalks) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT)");
  for (int id = 0; id < 3000; ++id) db.ok(fmt::format("INSERT INTO t VALUES ({0}, {1}, 's{1}')", id, id % 500));
  db.commit();
  std::vector<Value> ints, texts;
  std::string int_marks, text_marks;
  for (int i = 0; i < 300; ++i) {
    ints.push_back(Value::integer(i * 7));
    texts.push_back(Value::text(fmt::format("s{}", i * 7)));
    int_marks += fmt::format("{}${}", i ? ", " : "", i + 1);
    text_marks += fmt::format("{}${}", i ? ", " : "", i + 1);
  }
  struct Case {
    std::string sql;
    const std::vector<Value>* params;
    std::string result;
  } cases[] = {
      {"SELECT count(*) FROM t WHERE x IN (" + int_marks + ") AND id % 2 = 0", &ints, "216"},
      {"SELECT count(*) FROM t WHERE id IN (" + int_marks + ") AND s <> 'none'", &ints, "300"},
      {"SELECT count(*) FROM t WHERE s IN (" + text_marks + ") AND x >= 0", &texts, "432"},
      {"SELECT count(*) FROM t WHERE x NOT IN (" + int_marks + ") AND id < 1000", &ints, "856"},
  };
  InListCounters& c = in_list_counters();
  for (const Case& k : cases) {
    const uint64_t built = c.sets_built.load(), walks = c.item_walks.load();
    for (int run = 0; run < 3; ++run) EXPECT_EQ(lines_of(db.run(k.sql, *k.params)), Lines{k.result}) << k.sql;
    EXPECT_EQ(c.sets_built.load() - built, 3u) << k.sql;
    EXPECT_EQ(c.item_walks.load() - walks, 0u) << k.sql;
  }
  set_in_list_sets(false);
  const uint64_t walks = c.item_walks.load();
  EXPECT_EQ(lines_of(db.run(cases[0].sql, ints)), Lines{"216"});
  EXPECT_GE(c.item_walks.load() - walks, 3000u);
}

// Within one installed parameter list a list can change under the same
// node and items' storage (a condition rebuilt per outer row with that
// row's values as literals, at the address the last one was freed from):
// each answer comes from the items the list holds now.
TEST_F(InListSets, ListChangedInPlaceIsAnsweredFromItsOwnItems) {
  std::vector<Value> params;
  expr::InList in;
  in.expr = Box<Expr>(Expr(expr::Literal{Value::integer(1000)}));
  for (uint64_t i = 1; i <= 20; ++i) {
    params.push_back(Value::integer(static_cast<int64_t>(i)));
    in.list.push_back(Expr(expr::Parameter{i}));
  }
  in.list[10] = Expr(expr::Literal{Value::integer(7)});
  Expr e(std::move(in));
  set_thread_parameters(params);
  const EvalSession session;
  auto member = [&] {
    auto r = eval_expr_with_session(e, EvalContext{session});
    EXPECT_TRUE(r.has_value());
    return r.has_value() && r->is(ValueKind::Boolean) && r->as_bool();
  };
  const uint64_t built = in_list_counters().sets_built.load();
  EXPECT_FALSE(member());
  std::get<expr::InList>(e.v).list[10] = Expr(expr::Literal{Value::integer(1000)});
  EXPECT_TRUE(member());
  std::get<expr::InList>(e.v).list[10] = Expr(expr::Parameter{3});
  EXPECT_FALSE(member());
  EXPECT_FALSE(member());
  EXPECT_EQ(in_list_counters().sets_built.load() - built, 3u);
  set_thread_parameters({});
}

}  // namespace
}  // namespace dz::sql::dml_testing
