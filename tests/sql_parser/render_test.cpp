// The one-line debug rendering of hand-built records, its text escapes and
// its float forms.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "base/chacha.hpp"
#include "sql/parser/debug_escape.hpp"
#include "sql/parser/debug_render.hpp"

namespace dz::sql {
namespace {

using std::string_view_literals::operator""sv;

Expr lit(int64_t n) { return expr::Literal{Value::integer(n)}; }
Expr col(std::string name) { return expr::Column{std::move(name)}; }

TEST(Render, Statements) {
  EXPECT_EQ(debug_string(Statement{DropTableStmt{"t", true}}), "DropTable(DropTableStmt { name: \"t\", if_exists: true })");
  EXPECT_EQ(debug_string(Statement{stmt::Commit{}}), "Commit");
  EXPECT_EQ(debug_string(Statement{stmt::Savepoint{"a"}}), "Savepoint(\"a\")");
  EXPECT_EQ(debug_string(Statement{stmt::SetTimezone{{TimeZoneSetting::Kind::Named, "UTC", 0}, true}}),
            "SetTimezone { zone: Named(\"UTC\"), local: true }");
  EXPECT_EQ(debug_string(Statement{stmt::SetTimezone{{TimeZoneSetting::Kind::OffsetSeconds, "", -28800}, false}}),
            "SetTimezone { zone: OffsetSeconds(-28800), local: false }");
  EXPECT_EQ(debug_string(Statement{TruncateStmt{{"a", "b"}}}), "Truncate(TruncateStmt { tables: [\"a\", \"b\"] })");
  EXPECT_EQ(debug_string(Statement{stmt::Explain{Box<Statement>(Statement{stmt::Commit{}}), false}}),
            "Explain { inner: Commit, analyze: false }");
  EXPECT_EQ(debug_string(Statement{ReindexTarget{}}), "Reindex(All)");
  EXPECT_EQ(debug_string(Statement{ReindexTarget{ReindexTarget::Kind::TableOrIndex, "t"}}),
            "Reindex(TableOrIndex(\"t\"))");
  EXPECT_EQ(debug_string(Statement{stmt::Begin{TransactionAccessMode::ReadOnly}}), "Begin { access_mode: ReadOnly }");
  EXPECT_EQ(debug_string(Statement{stmt::RollbackTo{"sp1"}}), "RollbackTo(\"sp1\")");
  EXPECT_EQ(debug_string(Statement{AlterTableStmt{"t", alter::DisableAllTriggers{}}}),
            "AlterTable(AlterTableStmt { table: \"t\", op: DisableAllTriggers })");
  EXPECT_EQ(debug_string(Statement{DropTriggerStmt{"tr", std::nullopt, false}}),
            "DropTrigger(DropTriggerStmt { name: \"tr\", table: None, if_exists: false })");
}

TEST(Render, RecordsWithAllFields) {
  UpdateStmt u;
  u.table = "users";
  u.assignments.emplace_back("n", expr::BinaryOp{Box<Expr>(col("n")), BinaryOperator::Add, Box<Expr>(lit(1))});
  u.where_clause = Box<Expr>(expr::BinaryOp{Box<Expr>(col("id")), BinaryOperator::Eq, Box<Expr>(lit(1))});
  EXPECT_EQ(debug_string(Statement{u}),
            "Update(UpdateStmt { table: \"users\", assignments: [(\"n\", BinaryOp { left: Column(\"n\"), op: Add, "
            "right: Literal(Integer(1)) })], where_clause: Some(BinaryOp { left: Column(\"id\"), op: Eq, right: "
            "Literal(Integer(1)) }), returning: None })");

  WindowFrame frame{WindowFrameUnits::Rows, {WindowFrameBound::Kind::Preceding, Box<Expr>(lit(1))},
                    WindowFrameBound{WindowFrameBound::Kind::CurrentRow, std::nullopt}};
  std::optional<WindowFrame> some = frame;
  expr::WindowFunction wf{"SUM", {col("x")}, WindowSpec{{}, {}, some}};
  EXPECT_EQ(debug_string(Expr(wf)),
            "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [], order_by: "
            "[], frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(1))), end: "
            "Some(CurrentRow) }) } }");

  EXPECT_EQ(debug_string(Expr(expr::Between{Box<Expr>(lit(3)), Box<Expr>(lit(1)), Box<Expr>(lit(5)), false})),
            "Between { expr: Literal(Integer(3)), low: Literal(Integer(1)), high: Literal(Integer(5)), negated: false }");
  EXPECT_EQ(debug_string(Expr(expr::IsNull{Box<Expr>(expr::Literal{Value()})})), "IsNull(Literal(Null))");
  EXPECT_EQ(debug_string(Expr(expr::CountStar{})), "CountStar");
  EXPECT_EQ(debug_string(Expr(expr::Function{"F", {}, false, std::nullopt})),
            "Function { name: \"F\", args: [], distinct: false, filter: None }");
  EXPECT_EQ(debug_string(Expr(expr::Cast{Box<Expr>(col("v")), DataType::vector(3)})),
            "Cast { expr: Column(\"v\"), data_type: Vector { dim: 3 } }");
  // Equal trees render alike; a column, an integer and a text never do.
  EXPECT_NE(debug_string(col("1")), debug_string(lit(1)));
  EXPECT_NE(debug_string(lit(1)), debug_string(Expr(expr::Literal{Value::text("1")})));

  SelectQuery q;
  SelectStmt s;
  s.columns.push_back(SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(lit(1)), std::nullopt});
  q.body.v = Box<SelectStmt>(s);
  EXPECT_EQ(debug_string(q),
            "SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
            "Literal(Integer(1)), alias: None }], from: \"\", from_alias: None, from_subquery: None, from_args: None, "
            "from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], limit: None, "
            "offset: None, group_by: [], having: None }) }");
}

TEST(Render, Values) {
  auto r = [](Value v) { return debug_string(v); };
  EXPECT_EQ(r(Value::real(1e16)), "Real(1e16)");
  EXPECT_EQ(r(Value::real(0.0001)), "Real(0.0001)");
  EXPECT_EQ(r(Value::real(1e-5)), "Real(1e-5)");
  EXPECT_EQ(r(Value::real(3.0)), "Real(3.0)");
  EXPECT_EQ(r(Value::real(1.5e-7)), "Real(1.5e-7)");
  EXPECT_EQ(r(Value::real(-0.0)), "Real(-0.0)");
  EXPECT_EQ(r(Value::real(123456.789)), "Real(123456.789)");
  EXPECT_EQ(r(Value::real(9999999999999998.0)), "Real(9999999999999998.0)");
  EXPECT_EQ(r(Value::real(std::numeric_limits<double>::infinity())), "Real(inf)");
  EXPECT_EQ(r(Value::real(-std::numeric_limits<double>::infinity())), "Real(-inf)");
  EXPECT_EQ(r(Value::real(std::nan(""))), "Real(NaN)");
  EXPECT_EQ(r(Value::interval(1, 2, 3)), "Interval { months: 1, days: 2, micros: 3 }");
  const uint8_t bytes[] = {0, 255};
  EXPECT_EQ(r(Value::blob(bytes)), "Blob([0, 255])");
  EXPECT_EQ(r(Value::boolean(true)), "Boolean(true)");
  EXPECT_EQ(r(Value::json("{\"a\":1}")), "Json(\"{\\\"a\\\":1}\")");
  EXPECT_EQ(r(Value::array({Value::integer(1), Value()})), "Array([Integer(1), Null])");
  const float floats[] = {1.0f, 0.1f};
  EXPECT_EQ(r(Value::vector(floats)), "Vector([1.0, 0.1])");
}

TEST(Render, TextEscapes) {
  auto esc = [](std::string_view s) {
    std::string out;
    append_debug_string(out, s);
    return out;
  };
  EXPECT_EQ(esc("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(esc("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(esc("a\nb\tc\r\0"sv), "\"a\\nb\\tc\\r\\0\"");
  EXPECT_EQ(esc("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(esc("\x7f"), "\"\\u{7f}\"");
  EXPECT_EQ(esc("e\xcc\x81"), "\"e\\u{301}\"");        // combining acute accent
  EXPECT_EQ(esc("\xe2\x80\x8b"), "\"\\u{200b}\"");     // zero width space (format)
  EXPECT_EQ(esc("\xc2\xa0"), "\"\\u{a0}\"");           // no-break space
  EXPECT_EQ(esc("it's é ü 日本 😀"), "\"it's é ü 日本 😀\"");
}

TEST(Render, RandomDoublesReadBackExactly) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(20261214);
  for (int i = 0; i < 1000000; ++i) {
    double x = std::bit_cast<double>(rng.next_u64());
    if (std::isnan(x)) continue;
    std::string s;
    append_debug_f64(s, x);
    double ax = std::fabs(x);
    bool exponent = x != 0 && (ax >= 1e16 || ax < 1e-4);
    ASSERT_EQ(s.find('e') != std::string::npos, exponent) << s;
    if (!exponent && !std::isinf(x)) {
      ASSERT_NE(s.find('.'), std::string::npos) << s;
    }
    double back = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    if (std::isinf(x)) continue;
    ASSERT_EQ(res.ec, std::errc()) << s;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(x)) << s;
  }
}

TEST(Render, LongChainsCopyRenderAndFreeWithoutDeepRecursion) {
  Expr e = lit(1);
  for (int i = 0; i < 200000; ++i) e = expr::BinaryOp{Box<Expr>(std::move(e)), BinaryOperator::Or, Box<Expr>(lit(1))};
  Expr copy = e;
  std::string a = debug_string(e);
  EXPECT_EQ(a, debug_string(copy));
  EXPECT_TRUE(a.starts_with("BinaryOp { left: BinaryOp { left: BinaryOp { left: "));
  EXPECT_TRUE(a.ends_with("op: Or, right: Literal(Integer(1)) }"));
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

SelectBody select_of(int64_t n) {
  SelectStmt s;
  s.columns.push_back(SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(expr::Literal{Value::integer(n)}), std::nullopt});
  return SelectBody{Box<SelectStmt>(std::move(s))};
}

SelectBody union_of(SelectBody left, SelectBody right, bool all) {
  CompoundSelect c;
  c.all = all;
  c.left = Box<SelectBody>(std::move(left));
  c.right = Box<SelectBody>(std::move(right));
  return SelectBody{Box<CompoundSelect>(std::move(c))};
}

TEST(Render, SetOperationChains) {
  SelectQuery q;
  q.body = union_of(select_of(1), select_of(2), true);
  std::string one = debug_string(*std::get<0>(select_of(1).v));
  std::string two = debug_string(*std::get<0>(select_of(2).v));
  EXPECT_EQ(debug_string(q), "SelectQuery { ctes: [], recursive: false, body: Compound(CompoundSelect { op: Union, "
                             "all: true, left: Select(" + one + "), right: Select(" + two +
                                 "), order_by: [], limit: None, offset: None }) }");
  SelectQuery chain;
  chain.body = select_of(0);
  for (int i = 0; i < 100000; ++i) chain.body = union_of(std::move(chain.body), select_of(i), false);
  SelectQuery copy = chain;
  EXPECT_EQ(debug_string(copy), debug_string(chain));
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

TEST(Records, CopiesShareNothing) {
  InsertStmt ins;
  ins.table = "t";
  ins.source.rows.push_back({expr::Literal{Value::integer(1)}});
  ins.returning = std::vector<SelectColumn>{SelectColumn{SelectColumn::Kind::AllColumns, std::nullopt, std::nullopt}};
  Statement original{ins};
  Statement copy = original;
  auto& rows = std::get<InsertStmt>(copy.v).source.rows;
  rows[0][0] = expr::Column{"changed"};
  rows.push_back({});
  EXPECT_EQ(debug_string(original),
            "Insert(InsertStmt { table: \"t\", columns: [], source: Values([[Literal(Integer(1))]]), on_conflict: "
            "None, returning: Some([AllColumns]) })");
  EXPECT_NE(debug_string(copy), debug_string(original));

  Statement explain{stmt::Explain{Box<Statement>(original), true}};
  Statement explain_copy = explain;
  std::get<InsertStmt>(std::get<stmt::Explain>(explain_copy.v).inner->v).table = "u";
  EXPECT_EQ(debug_string(explain).find("\"u\""), std::string::npos);
  EXPECT_EQ(explain.kind(), Statement::Kind::Explain);
  EXPECT_EQ(original.kind(), Statement::Kind::Insert);
}

}  // namespace
}  // namespace dz::sql
