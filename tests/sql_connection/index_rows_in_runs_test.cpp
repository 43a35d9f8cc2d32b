// A secondary-index scan of many rows without a limit reads its rows in
// stretches on the pool. Against the one-by-one reads (the road switched
// off), over a seeded table whose rows reach overflow pages now and then:
// the same rows in the same order, whether the index answers the WHERE or
// a byte filter tests the rows; under a read budget the same charges, and
// the same error when the budget runs out; with a damaged leaf among the
// rows, the same error (the first a reader meets in index order).
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "row_leaf.hpp"
#include "core/database.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_rows_in_runs.hpp"
#include "sql/connection/read_budget.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "storage/page/branch_node.hpp"

namespace dz::sql::testing {
namespace {

constexpr int64_t kRows = 4000;

struct Outcome {
  std::vector<std::string> rows;
  std::string error;
  uint64_t budget_left = 0;
  uint64_t in_runs = 0;  // scans this statement read in runs

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.rows.size() << " rows, error '" << o.error << "', budget left " << o.budget_left << ", in runs "
      << o.in_runs;
}

class IndexRowsInRunsTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, grp INTEGER, n INTEGER, kind TEXT, pad TEXT)"),
              "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_grp ON docs(grp)"), "ok");
    std::mt19937_64 rng(0x1D5);
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t id = 1; id <= kRows; ++id) {
      // Ids out of the index's order within a group; one row in 97 spills
      // into overflow pages.
      const int64_t key = (id * 7919) % 100'003;
      const size_t pad = id % 97 == 3 ? 9000 : 100 + rng() % 900;
      std::vector<Value> params{Value::integer(key), Value::integer(int64_t(rng() % 3)),
                                Value::integer(int64_t(rng() % 1000)), Value::text(rng() % 2 ? "a" : "b"),
                                Value::text(std::string(pad, char('a' + id % 26)))};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4, $5)", params), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }
  void TearDown() override {
    set_access_shortcuts(AccessShortcuts{});
    conn_.reset();
    ConnectionTest::TearDown();
  }

  // The statement with the road on or off. A statement with a guard `$1`
  // gets a new value each run, so that no result cache answers a repeat;
  // the others' results are too large to be kept.
  Outcome run_statement(const std::string& sql, bool in_runs, std::optional<uint64_t> budget_bytes = std::nullopt) {
    AccessShortcuts shortcuts;
    shortcuts.rows_in_runs = in_runs;
    set_access_shortcuts(shortcuts);
    Outcome out;
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = budget_bytes.value_or(0);
    budget->per_value_limit = uint64_t{1} << 20;
    const uint64_t before = index_rows_read_in_runs();
    {
      std::optional<ReadBudgetScope> scope;
      if (budget_bytes) scope.emplace(budget);
      std::vector<Value> params;
      if (sql.find("$1") != std::string::npos) params.push_back(Value::integer(-1 - runs_++));
      auto r = conn_->query(sql, params);
      if (!r) {
        out.error = r.error().display();
      } else {
        for (const Row& row : r->rows) {
          std::string line;
          for (const Value& v : row) line += (v.is_null() ? "NULL" : v.kind() == ValueKind::Text
                                                                         ? fmt::format("'{}'", v.as_text().size())
                                                                         : std::to_string(v.as_integer())) + " ";
          out.rows.push_back(std::move(line));
        }
      }
    }
    out.budget_left = budget->remaining.load();
    out.in_runs = index_rows_read_in_runs() - before;
    set_access_shortcuts(AccessShortcuts{});
    return out;
  }

  // The leaf of the table tree holding row `key`.
  storage::PageId leaf_of(int64_t key) {
    txn::ReadTxn snap = db_->begin_read();
    return leaf_holding_row(snap, "docs", key);
  }

  // Flips one byte of the stored frame of `id` in the file, then opens the
  // database again so that no cache holds the page.
  void damage(storage::PageId id) {
    conn_.reset();
    db_.reset();
    const int fd = ::open((dir_ / "test.db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    const off_t at = static_cast<off_t>(storage::frame_offset(id) + 900);
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte ^= 0x20;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
    auto h = builder().open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
  }

  std::unique_ptr<Connection> conn_;
  int64_t runs_ = 0;
};

// The index answers the first two WHEREs; a byte filter tests the rows of
// the others. Each reads the rows of group 1.
const char* const kStatements[] = {
    "SELECT id, grp, pad FROM docs WHERE grp = 1",
    "SELECT * FROM docs WHERE grp >= 1",
    "SELECT id, n, kind FROM docs WHERE grp = 1 AND n > 300 AND id <> $1",
    "SELECT id, pad FROM docs WHERE grp <= 1 AND kind = 'a' AND id <> $1",
};

TEST_F(IndexRowsInRunsTest, RowsAndChargesAreTheOneByOneReads) {
  for (const char* sql : kStatements) {
    SCOPED_TRACE(sql);
    const Outcome off = run_statement(sql, false);
    const Outcome on = run_statement(sql, true);
    ASSERT_EQ(off.error, "");
    EXPECT_GT(off.rows.size(), 400u);
    EXPECT_EQ(on.rows, off.rows);
    EXPECT_EQ(off.in_runs, 0u);
    EXPECT_EQ(on.in_runs, 1u);
    // A budget that covers the rows is charged the same; one that runs out
    // on the way gives the one-by-one reads' error and leaves what they left.
    for (const uint64_t budget : {uint64_t{1} << 30, uint64_t{300'000}}) {
      SCOPED_TRACE(budget);
      const Outcome charged_off = run_statement(sql, false, budget);
      Outcome charged_on = run_statement(sql, true, budget);
      EXPECT_EQ(charged_on.in_runs, charged_off.error.empty() ? 1u : 0u);
      charged_on.in_runs = 0;
      EXPECT_EQ(charged_on, charged_off);
    }
  }
}

TEST_F(IndexRowsInRunsTest, ADamagedLeafGivesTheOneByOneReadsError) {
  // Two leaves holding rows of group 1, far apart in the index's order and
  // so read by different stretches; the reads must fail on the earlier one.
  auto ids = conn_->query("SELECT id FROM docs WHERE grp = 1", {});
  ASSERT_TRUE(ids && ids->rows.size() > 1000);
  const size_t n = ids->rows.size();
  const storage::PageId later = leaf_of(ids->rows[n * 3 / 4][0].as_integer());
  const storage::PageId earlier = leaf_of(ids->rows[n / 5][0].as_integer());
  ASSERT_NE(later, earlier);
  damage(later);
  damage(earlier);
  for (const char* sql : kStatements) {
    SCOPED_TRACE(sql);
    const Outcome off = run_statement(sql, false);
    const Outcome on = run_statement(sql, true);
    ASSERT_NE(off.error, "");
    EXPECT_EQ(on, off);
  }
}

}  // namespace
}  // namespace dz::sql::testing
