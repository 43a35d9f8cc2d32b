// Collecting targets through the write transaction: rows the transaction
// wrote are seen, each path kind yields its rows in its order, the value
// read budget counts every row the walk reads (also rows WHERE drops), and a
// set cancel flag stops the statement.
#include "dml_fixture.hpp"

#include "sql/access/access_path.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/write/target_rows.hpp"
#include "sql/write/update_executor.hpp"

namespace dz::sql::dml_testing {
namespace {

Lines ids(const std::vector<TargetRow>& rows) {
  Lines out;
  for (const TargetRow& r : rows) out.push_back(line({r.row[0]}));
  return out;
}

TEST(TargetWalkTest, EachPathReadsTheTransactionsOwnRows) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)");
  db.ok("CREATE INDEX t_v ON t (v)");
  db.ok("CREATE TABLE two (a INTEGER, b TEXT, x INTEGER, PRIMARY KEY (a, b))");
  db.ok("INSERT INTO t VALUES (1, 5, 'a'), (2, 3, 'b'), (3, 5, 'c'), (4, 1, 'd'), (5, 9, 'e'), (6, 5, 'f'), "
        "(7, 2, 'g'), (8, 5, 'h'), (9, 0, 'i'), (10, 5, 'j')");
  db.ok("INSERT INTO two VALUES (1, 'a', 0), (2, 'a', 0), (2, 'b', 0), (3, 'a', 0)");
  db.commit();
  // Uncommitted changes are what the walks see.
  db.ok("DELETE FROM t WHERE id = 3");
  db.ok("UPDATE t SET v = 5 WHERE id = 4");
  const TableSchema& t = *db.schema().table("t");
  const TableSchema& two = *db.schema().table("two");
  EvalSession session;
  struct Case {
    const TableSchema* table;
    const char* where;
    Lines expected;
    bool where_applied = false;  // the stored-bytes filter, or key probes that are the whole WHERE, stood for it
  };
  const Case cases[] = {
      {&t, nullptr, {"1", "2", "4", "5", "6", "7", "8", "9", "10"}},
      {&t, "id = 4", {"4"}},
      {&t, "id = 3", {}},
      {&t, "id > 5", {"6", "7", "8", "9", "10"}},
      {&t, "id < 3", {"1", "2"}},
      {&t, "id >= 2 AND id <= 4", {"2", "4"}},
      {&t, "v = 5", {"1", "4", "6", "8", "10"}},
      {&t, "id IN (9, 3, 4, 1, 4, 11)", {"1", "4", "9"}, true},
      {&t, "id IN (9, 3, 4) AND w <> 'i'", {"4", "9"}},
      {&t, "v > 4 AND v < 9", {"1", "4", "6", "8", "10"}},
      {&two, "a = 2", {"2", "2"}},
      {&t, "w >= 'h'", {"8", "9", "10"}, true},
      {&t, "w = 'c' OR w IS NULL", {}, true},
      // Not testable on the stored bytes: every row is a candidate.
      {&t, "length(w) = 1", {"1", "2", "4", "5", "6", "7", "8", "9", "10"}, false},
  };
  for (const Case& k : cases) {
    std::optional<Expr> where;
    if (k.where != nullptr) {
      auto parsed = parse_sql(std::string("DELETE FROM x WHERE ") + k.where, false);
      ASSERT_TRUE(parsed);
      where = **std::get<DeleteStmt>(parsed->v).where_clause;
    }
    auto rows = scan_mutation_targets(db.txn(), *k.table, where ? &*where : nullptr, session);
    ASSERT_TRUE(rows) << (k.where ? k.where : "") << ": " << rows.error().display();
    EXPECT_EQ(ids(rows->rows), k.expected) << (k.where ? k.where : "all");
    EXPECT_EQ(rows->where_applied, k.where_applied) << (k.where ? k.where : "all");
  }
}

TEST(TargetWalkTest, BudgetCountsRowsTheWhereDrops) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  db.run("INSERT INTO t VALUES (1, $1), (2, 'small')", {Value::text(std::string(300, 'x'))});
  db.commit();
  uint64_t rows_bytes = 0;
  for (const auto& [k, v] : db.tree("t")) rows_bytes += v.size();
  auto with_budget = [&](uint64_t remaining) {
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = remaining;
    budget->per_value_limit = 1 << 20;
    db.txn().set_budget(budget);
    const std::string got = db.affected("UPDATE t SET s = 'changed' WHERE s = 'small'");
    const uint64_t left = budget->remaining.load();
    db.rollback();
    return std::make_pair(got, left);
  };
  const uint64_t plenty = 1 << 20;
  const auto [answer, left] = with_budget(plenty);
  ASSERT_EQ(answer, "1");
  const uint64_t used = plenty - left;
  // The long row the WHERE drops is read (and paid for) all the same.
  EXPECT_GE(used, rows_bytes);
  EXPECT_EQ(with_budget(used), std::make_pair(std::string("1"), uint64_t{0}));
  EXPECT_NE(with_budget(used - 1).first.find("read materialization budget exceeded"), std::string::npos);
}

// A table the transaction itself filled or emptied is seen as it stands:
// a long key list over an empty table changes nothing, and rows written
// earlier in the same transaction are found.
TEST(TargetWalkTest, KeyListsOverTablesTheTransactionFilledOrEmptied) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("CREATE TABLE e (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst))");
  db.ok("CREATE INDEX e_dst ON e (dst)");
  db.commit();
  std::vector<Value> ids;
  for (int64_t i = 1; i <= 3000; i += 3) ids.push_back(Value::integer(i));
  auto run = [&](std::string_view sql) {
    auto r = db.run(sql, {Value::array(ids)});
    if (!r) return r.error().display();
    if (r->is_query()) return "rows " + std::to_string(std::move(*r).take_query().rows.size());
    return std::to_string(r->affected());
  };
  const char* const edges_delete = "DELETE FROM e WHERE src = ANY($1) OR dst = ANY($1)";
  EXPECT_EQ(run("DELETE FROM t WHERE id = ANY($1)"), "0");
  EXPECT_EQ(run("UPDATE t SET v = 1 WHERE id = ANY($1) RETURNING id"), "rows 0");
  EXPECT_EQ(run(edges_delete), "0");
  // Filled in this transaction, not yet committed.
  db.ok("INSERT INTO t VALUES (1, 0), (2, 0), (4, 0)");
  db.ok("INSERT INTO e VALUES (9, 4), (4, 9), (8, 9)");
  EXPECT_EQ(run("UPDATE t SET v = 1 WHERE id = ANY($1) RETURNING id"), "rows 2");
  EXPECT_EQ(run(edges_delete), "2");
  EXPECT_EQ(db.query_in_write("SELECT src, dst FROM e"), Lines{"8|9"});
  db.commit();
  // Emptied in this transaction: nothing left to change, and the index
  // stays equal to the rows.
  db.ok("DELETE FROM e");
  EXPECT_EQ(run(edges_delete), "0");
  db.ok("DELETE FROM t WHERE id > 0");
  EXPECT_EQ(run("DELETE FROM t WHERE id = ANY($1) RETURNING id"), "rows 0");
  EXPECT_TRUE(db.indexes_match_rows("e"));
  db.rollback();
  EXPECT_EQ(db.query("SELECT id, v FROM t ORDER BY id"), (Lines{"1|1", "2|0", "4|1"}));
  EXPECT_EQ(db.query("SELECT src, dst FROM e"), Lines{"8|9"});
}

TEST(TargetWalkTest, SetCancelFlagStopsTheStatement) {
  DmlDb db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  db.ok("INSERT INTO t VALUES (1, 1), (2, 2)");
  db.commit();
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  WriteContext ctx = db.context();
  ctx.cancel = &flag;
  auto r = execute_update(ctx, std::get<UpdateStmt>(parse_sql("UPDATE t SET v = 0", false)->v), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql::dml_testing
