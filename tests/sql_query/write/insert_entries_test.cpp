#include <gtest/gtest.h>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/insert_executor.hpp"
#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

// Runs without the statement rollback, to see what the executor itself
// leaves behind.
Result<ExecutionResult, SqlError> run_bare(WriteFixture& f, std::string_view sql, const CancelFlag* cancel = nullptr) {
  Statement s = DZ_TRY(parse_sql(sql, false));
  WriteContext ctx = f.context();
  ctx.cancel = cancel;
  InsertScratchLease scratch;
  return execute_insert(ctx, std::get<InsertStmt>(s.v), scratch.get(), nullptr);
}

// A GIN index `g_doc` on column 1 (`doc`) of table `g`.
void add_gin_index(WriteFixture& f) {
  TableSchema t = f.schema().table("g")->clone();
  IndexDef gin;
  gin.name = "g_doc";
  gin.kind.kind = IndexKind::Kind::Inverted;
  gin.kind.inverted.kind = InvertedIndexKind::Kind::Gin;
  gin.keys.push_back(ColumnKey{1, Collation::Binary});
  ASSERT_TRUE(f.txn().create_table(index_tree_name("g", "g_doc")));
  t.indexes.push_back(std::move(gin));
  f.schema().register_table(std::move(t));
}

// A row refused by a later unique index takes back the postings and
// entries it had already written.
TEST(InsertEntries, CollisionsTakeBackThisRowsPostingsAndEntries) {
  WriteFixture f;
  f.create_table("CREATE TABLE g (id INTEGER PRIMARY KEY, doc JSONB, u INTEGER)");
  add_gin_index(f);
  f.create_index("CREATE UNIQUE INDEX g_u ON g (u)");

  auto first = run_bare(f, R"(INSERT INTO g VALUES (1, '{"a": 1, "b": [2, 3]}', 7))");
  ASSERT_TRUE(first) << first.error().display();
  const uint64_t postings = f.entries(index_tree_name("g", "g_doc"));
  EXPECT_GT(postings, 0u);
  auto second = run_bare(f, R"(INSERT INTO g VALUES (2, '{"c": 4, "d": 5}', 7))");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "unique constraint violated on index 'g_u'");
  EXPECT_EQ(f.entries(index_tree_name("g", "g_doc")), postings);
  EXPECT_EQ(f.entries(index_tree_name("g", "g_u")), 1u);
  EXPECT_EQ(f.entries("g"), 1u);
  auto third = run_bare(f, R"(INSERT INTO g VALUES (3, '{"c": 4}', NULL))");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_GT(f.entries(index_tree_name("g", "g_doc")), postings);
}

// A posting too large to store refuses the row wherever its key falls among
// the row's postings (first, between others, last): the postings put before
// it are taken back with the row, the error gives the key's size, and a
// later row with storable postings goes in.
TEST(InsertEntries, APostingTooLargeToStoreTakesBackThisRowsPostings) {
  const std::string huge(3000, 'a');
  const struct {
    std::string doc;
    const char* error;
  } cases[] = {
      {"{\"" + huge + "\": 1, \"b\": 2}", "storage error: key too large: 3006 bytes (max 2048)"},
      {"{\"a\": 1, \"k\": \"" + huge + "\", \"m\": 4}", "storage error: key too large: 3008 bytes (max 2048)"},
      {"{\"a\": 1, \"b\": [2, 3], \"z\": \"" + huge + "\"}", "storage error: key too large: 3008 bytes (max 2048)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 12));
    WriteFixture f;
    f.create_table("CREATE TABLE g (id INTEGER PRIMARY KEY, doc JSONB, u INTEGER)");
    f.create_index("CREATE INDEX g_u ON g (u)");
    add_gin_index(f);

    ASSERT_TRUE(run_bare(f, R"(INSERT INTO g VALUES (1, '{"z": 9}', 7))"));
    const uint64_t postings = f.entries(index_tree_name("g", "g_doc"));
    auto refused = run_bare(f, "INSERT INTO g VALUES (2, '" + c.doc + "', 8)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
    EXPECT_EQ(f.entries(index_tree_name("g", "g_doc")), postings);
    EXPECT_EQ(f.entries(index_tree_name("g", "g_u")), 1u);
    EXPECT_EQ(f.entries("g"), 1u);
    ASSERT_TRUE(run_bare(f, R"(INSERT INTO g VALUES (3, '{"k": "short", "m": [1, 2]}', 8))"));
    EXPECT_EQ(f.entries(index_tree_name("g", "g_doc")), postings + 5);
  }
}

TEST(InsertEntries, PartialIndexesHoldOnlyTheirRows) {
  WriteFixture f;
  f.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER)");
  f.create_index("CREATE UNIQUE INDEX p_pos ON p (n) WHERE n > 0");
  EXPECT_EQ(f.count_of("INSERT INTO p VALUES (1, -1), (2, -1), (3, 5)"), 3u);
  EXPECT_EQ(f.entries(index_tree_name("p", "p_pos")), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO p VALUES (4, 5)"), "unique constraint violated on index 'p_pos'");
}

TEST(InsertEntries, ACancelledStatementStops) {
  WriteFixture f;
  f.create_table("CREATE TABLE c (id INTEGER PRIMARY KEY)");
  const CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  auto r = run_bare(f, "INSERT INTO c VALUES (1), (2)", &cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
  EXPECT_EQ(f.entries("c"), 0u);
}

}  // namespace
}  // namespace dz::sql::write_testing

namespace dz::sql::write_testing {
namespace {

int g_prepared = 0;

// Stands in for the subquery preparation: every subquery answers 42.
Result<Expr, SqlError> prepare_with_constant(const WriteContext&, const Expr& e) {
  ++g_prepared;
  const auto* op = e.as<expr::BinaryOp>();
  if (op == nullptr) return Expr(expr::Literal{Value::integer(42)});
  expr::BinaryOp out;
  out.left = Box<Expr>(Expr(expr::Literal{Value::integer(42)}));
  out.op = op->op;
  out.right = op->right;
  return Expr(std::move(out));
}

TEST(InsertEntries, OnlyValuesWithSubqueriesArePrepared) {
  WriteServices s;
  s.prepare_expr = &prepare_with_constant;
  install_write_services(s);
  WriteFixture f;
  f.create_table("CREATE TABLE q (id INTEGER PRIMARY KEY, n INTEGER)");
  g_prepared = 0;
  auto r = f.run("INSERT INTO q VALUES (1, 2 + 3), (2, (SELECT 1) + 1), ($1, 4)", {I(3)});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->affected(), 3u);
  EXPECT_EQ(g_prepared, 1);
  EXPECT_EQ(show(f.rows("q")), "(1,5)(2,43)(3,4)");
}

}  // namespace
}  // namespace dz::sql::write_testing
