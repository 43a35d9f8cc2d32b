// UPDATE and DELETE through views: the view's selected rows go to its
// INSTEAD OF triggers with their OLD and NEW images. The view's rows come
// from a stand-in query runner that reads them from the table "base".
#include <gtest/gtest.h>

#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/write/delete_executor.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/update_executor.hpp"
#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

// Any query over a view answers the rows of "base" its WHERE keeps; other
// queries go to the usual stand-in.
Result<QueryResult, SqlError> view_rows(const WriteContext& ctx, const SelectBody& body, const CteMap* ctes) {
  const SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  if (ctx.schema.view(s.from) == nullptr) return test_select(ctx, body, ctes);
  const TableSchema& base = *ctx.schema.table("base");
  QueryResult out;
  for (const ColumnDef& c : base.columns) out.columns.push_back(c.name);
  EvalSession session = ctx.session();
  session.columns = &base.ensure_column_map();
  MutationTargets all = DZ_TRY(scan_mutation_targets(ctx.txn, base, nullptr, ctx.session()));
  for (TargetRow& r : all.rows) {
    session.row = r.row;
    if (s.where_clause && !truth(DZ_TRY(eval_expr_with_session(**s.where_clause, EvalContext{session})))) continue;
    out.rows.push_back(std::move(r.row));
  }
  return out;
}

class ViewDml : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServices s;
    s.select_in_write_txn = &view_rows;
    install_write_services(s);
    f.create_table("CREATE TABLE base (a INTEGER PRIMARY KEY, b INTEGER)");
    f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, na INTEGER, nb INTEGER)");
    f.create_view("v", "SELECT a, b FROM base");
    ASSERT_EQ(f.count_of("INSERT INTO base VALUES (1, 10), (2, 20), (3, 30)"), 3u);
  }
  void TearDown() override { install_test_select(); }

  void instead_of(TriggerEvent::Kind kind, std::string body, std::vector<std::string> columns = {}) {
    TriggerDef t;
    t.name = "instead_" + std::to_string(static_cast<int>(kind)) + std::to_string(columns.size());
    t.target = "v";
    t.timing = TriggerTiming::InsteadOf;
    t.granularity = TriggerGranularity::ForEachRow;
    t.events = {TriggerEvent{kind, std::move(columns)}};
    t.body_sql = std::move(body);
    f.add_trigger(t);
  }

  Result<ExecutionResult, SqlError> run(std::string_view sql) {
    Statement s = DZ_TRY(parse_sql(sql, false));
    if (const auto* u = std::get_if<UpdateStmt>(&s.v)) return execute_update(f.context(), *u, nullptr);
    return execute_delete(f.context(), std::get<DeleteStmt>(s.v), nullptr);
  }
  std::string outcome(std::string_view sql) {
    auto r = run(sql);
    if (!r) return r.error().display();
    return std::to_string(r->affected());
  }

  WriteFixture f;
};

TEST_F(ViewDml, WithoutAQualifyingTriggerTheViewCannotBeModified) {
  instead_of(TriggerEvent::Kind::Update, "INSERT INTO log (a) VALUES (OLD.a)", {"a"});
  EXPECT_EQ(outcome("UPDATE V SET a = 1"), "cannot modify view 'V'");
  EXPECT_EQ(outcome("DELETE FROM V"), "cannot modify view 'V'");
  EXPECT_EQ(show(f.rows("log")), "");
}

TEST_F(ViewDml, UpdatesHandTheTriggersOldAndNewRows) {
  instead_of(TriggerEvent::Kind::Update, "INSERT INTO log (a, b, na, nb) VALUES (OLD.a, OLD.b, NEW.a, NEW.b)");
  EXPECT_EQ(outcome("UPDATE v SET Nope = 1"), "column 'Nope' not found");
  EXPECT_EQ(show(f.rows("log")), "");
  // Both SET items read the OLD row: NEW has the two values swapped.
  EXPECT_EQ(outcome("UPDATE v SET a = b, B = a WHERE a >= 2"), "2");
  EXPECT_EQ(show(f.rows("log")), "(1,2,20,20,2)(2,3,30,30,3)");
  EXPECT_EQ(outcome("UPDATE v SET a = 0 WHERE a > 100"), "0");
  // The view's rows stay as they were: only the triggers write.
  EXPECT_EQ(show(f.rows("base")), "(1,10)(2,20)(3,30)");
}

TEST_F(ViewDml, DeletesHandTheTriggersTheOldRowsAndCountThem) {
  instead_of(TriggerEvent::Kind::Delete, "DELETE FROM base WHERE a = OLD.a; INSERT INTO log (a) VALUES (OLD.a)");
  EXPECT_EQ(outcome("DELETE FROM v WHERE b <> 20"), "2");
  EXPECT_EQ(show(f.rows("base")), "(2,20)");
  EXPECT_EQ(show(f.rows("log")), "(1,1,NULL,NULL,NULL)(2,3,NULL,NULL,NULL)");
}

}  // namespace
}  // namespace dz::sql::write_testing
