// EXPLAIN ANALYZE: the plan's top line carries the run's time, the entries
// its scans visited and the rows it produced; the inner statement really
// runs, and its failure is the answer with no counter left behind.
#include <regex>

#include "connection_fixture.hpp"
#include "txn/scope_cells.hpp"

namespace dz::sql::testing {
namespace {

class ExplainAnalyzeTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(run(*c_, "CREATE TABLE e (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
    std::string values;
    for (int i = 1; i <= 1000; ++i) values += (i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i) + ")";
    ASSERT_EQ(run(*c_, "INSERT INTO e VALUES " + values), "ok");
  }
  // The plan's top line, or the error's text.
  std::string top_line(std::string_view sql) {
    auto r = c_->query(sql, {});
    if (!r) return r.error().display();
    if (r->rows.empty() || r->rows[0].empty()) return "no plan";
    return std::string(r->rows[0][0].as_text());
  }
  int64_t count() {
    auto r = c_->query("SELECT count(*) FROM e", {});
    return r ? r->rows[0][0].as_integer() : -1;
  }
  bool no_counter_registered() const { return txn::thread_scope_cells(db_->manager().id()).empty(); }
  std::unique_ptr<Connection> c_;
};

TEST_F(ExplainAnalyzeTest, SuffixCarriesTimeScannedAndEmitted) {
  struct Case {
    const char* sql;
    const char* suffix;  // a regular expression the top line ends with
  };
  const Case cases[] = {
      {"EXPLAIN ANALYZE SELECT * FROM e WHERE v % 10 = 0", R"( \(actual time=\d+\.\d{3}ms scanned=1000 emitted=100\)$)"},
      {"EXPLAIN ANALYZE SELECT * FROM e WHERE v > 990", R"( \(actual time=\d+\.\d{3}ms scanned=1000 emitted=10\)$)"},
      {"EXPLAIN ANALYZE INSERT INTO e VALUES (1001, 1), (1002, 2), (1003, 3)",
       R"( \(actual time=\d+\.\d{3}ms emitted=3\)$)"},
  };
  for (const Case& k : cases) {
    const std::string line = top_line(k.sql);
    EXPECT_TRUE(std::regex_search(line, std::regex(k.suffix))) << k.sql << " -> " << line;
    // The rest of the line is EXPLAIN's own top line.
    const std::string plain = top_line(std::string("EXPLAIN ") + (k.sql + strlen("EXPLAIN ANALYZE ")));
    EXPECT_EQ(line.substr(0, line.find(" (actual time=")), plain) << k.sql;
    EXPECT_TRUE(no_counter_registered()) << k.sql;
  }
  EXPECT_EQ(count(), 1003) << "the INSERT under ANALYZE stored its rows";
  // Without ANALYZE nothing runs and no suffix is added.
  EXPECT_EQ(top_line("EXPLAIN INSERT INTO e VALUES (2000, 1)").find("actual time"), std::string::npos);
  EXPECT_EQ(count(), 1003);
}

TEST_F(ExplainAnalyzeTest, FailingInnerStatementReturnsItsError) {
  EXPECT_EQ(top_line("EXPLAIN ANALYZE INSERT INTO e VALUES (1, 1)"), run(*c_, "INSERT INTO e VALUES (1, 1)"));
  EXPECT_TRUE(no_counter_registered());
  EXPECT_EQ(top_line("EXPLAIN ANALYZE SELECT nope FROM e"), run(*c_, "SELECT nope FROM e"));
  EXPECT_TRUE(no_counter_registered());
  EXPECT_EQ(count(), 1000);
  ASSERT_EQ(run(*c_, "BEGIN READ ONLY"), "ok");
  EXPECT_EQ(top_line("EXPLAIN ANALYZE INSERT INTO e VALUES (5000, 1)"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  const std::string line = top_line("EXPLAIN ANALYZE SELECT * FROM e WHERE v < 5");
  EXPECT_NE(line.find("scanned=1000 emitted=4)"), std::string::npos) << line;
  ASSERT_EQ(run(*c_, "COMMIT"), "ok");
  EXPECT_TRUE(no_counter_registered());
}

}  // namespace
}  // namespace dz::sql::testing
