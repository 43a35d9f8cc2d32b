// Roads that read rows at keys known up front (the ANN road's hits, key
// lists, secondary-index lookups) read those rows' pages ahead on the
// thread pool. With a page cache far below the table, every statement must
// give the same rows in the same order (ids and distances bit for bit) with
// the read-ahead on and off, read about the same frames (never the pages of
// rows a LIMIT leaves unread), and fail with the same error when a leaf it
// reaches is damaged.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "row_leaf.hpp"
#include "core/database.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/frame_read_ahead.hpp"

namespace dz::sql::testing {
namespace {

constexpr size_t kCachePages = 16;
constexpr int64_t kRows = 3000;
constexpr size_t kDim = 16;

std::string render(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Real: return fmt::format("{:a}", v.as_real());
    case ValueKind::Text: return fmt::format("'{}'", v.as_text());
    default: return "?";
  }
}

struct Outcome {
  std::vector<std::string> rows;
  std::string error;
  uint64_t frames = 0;
};

class PointReadAheadTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // Reopened with a small page cache: nearly every leaf misses.
    db_.reset();
    core::DatabaseBuilder b = builder();
    b.cache_size(kCachePages);
    auto h = std::move(b).open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    fill();
  }
  void TearDown() override {
    txn::FrameReadAhead::set_enabled(true);
    conn_.reset();
    ConnectionTest::TearDown();
  }

  // Rows of about 1.5 KiB (a few to a leaf), a cosine ANN index filtering
  // on kind and grp, and a secondary index on grp.
  void fill() {
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, emb VECTOR(16), pad TEXT)"),
              "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'cosine', filters = 'kind,grp')"),
              "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_grp ON docs(grp)"), "ok");
    std::mt19937_64 rng(0x5EAD);
    std::normal_distribution<float> normal;
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t id = 1; id <= kRows; ++id) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(rng);
      const char* kinds[] = {"a", "b", "c"};
      std::vector<Value> params{Value::integer(id), Value::text(kinds[rng() % 3]), Value::integer(int64_t(rng() % 10)),
                                Value::vector(v), Value::text(std::string(1400 + rng() % 200, char('a' + id % 26)))};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4, $5)", params), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    // The first ANN statement builds the index by a scan.
    const std::vector<Value> first{query_vector(0)};
    ASSERT_TRUE(conn_->query("SELECT id FROM docs ORDER BY emb <=> $1 LIMIT 1", first));
  }

  static Value query_vector(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float& x : v) x = normal(rng);
    return Value::vector(v);
  }

  // `params` ends on the statement's guard, set here to a fresh value.
  Outcome run_statement(const std::string& sql, std::vector<Value> params, bool ahead) {
    params.back() = Value::integer(-1 - runs_++);
    txn::FrameReadAhead::set_enabled(ahead);
    Outcome out;
    const uint64_t before = storage::BufferPool::frames_read();
    auto r = conn_->query(sql, params);
    out.frames = storage::BufferPool::frames_read() - before;
    txn::FrameReadAhead::set_enabled(true);
    if (!r) {
      out.error = r.error().display();
      return out;
    }
    for (const Row& row : r->rows) {
      std::string line;
      for (const Value& v : row) line += render(v) + " ";
      out.rows.push_back(std::move(line));
    }
    return out;
  }

  // The leaf of the table tree holding row `id`.
  storage::PageId leaf_of(int64_t id) {
    txn::ReadTxn snap = db_->begin_read();
    return leaf_holding_row(snap, "docs", id);
  }

  // Flips one byte of the stored frame of `id` in the open file.
  void damage(storage::PageId id) {
    const int fd = ::open((dir_ / "test.db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    const off_t at = static_cast<off_t>(storage::frame_offset(id) + 700);
    ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
    byte ^= 0x20;
    ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
  }

  std::unique_ptr<Connection> conn_;
  int64_t runs_ = 0;
};

struct Statement {
  std::string sql;
  bool ann = false;  // $1 is the query vector
  std::vector<Value> params;
};

std::vector<Statement> statements() {
  std::vector<int64_t> listed;
  std::mt19937_64 rng(0x11A7);
  for (int i = 0; i < 120; ++i) listed.push_back(int64_t(rng() % (kRows + 100)) + 1);
  std::string in_list;
  for (size_t i = 0; i < 120; ++i) in_list += (i ? "," : "") + std::to_string(listed[i]);
  // Each ends on a guard `id <> $n` that takes a fresh value every run,
  // so that no result cache answers a repeat.
  std::vector<Statement> out = {
      {"SELECT id, emb <=> $1 FROM docs WHERE id <> $2 ORDER BY emb <=> $1 LIMIT 10", true},
      {"SELECT id, emb <=> $1 FROM docs WHERE id <> $2 ORDER BY emb <=> $1 LIMIT 700", true},
      {"SELECT id, grp, emb <=> $1 FROM docs WHERE kind = 'a' AND id <> $2 ORDER BY emb <=> $1 LIMIT 300", true},
      {"SELECT id, kind FROM docs WHERE grp IN (1, 2, 3) AND kind = 'b' AND id <> $2 ORDER BY emb <=> $1 "
       "LIMIT 150 OFFSET 20",
       true},
      {"SELECT id, emb <=> $1 AS d FROM docs WHERE id % 3 = 0 AND id <> $2 ORDER BY emb <=> $1 LIMIT 400", true},
      {"SELECT id, kind, grp FROM docs WHERE id IN (" + in_list + ") AND id <> $1", false},
      {"SELECT id, kind FROM docs WHERE id IN (" + in_list + ") AND id <> $1 ORDER BY id DESC LIMIT 30", false},
      {"SELECT id, grp FROM docs WHERE grp = 4 AND id <> $1", false},
      {"SELECT id, grp FROM docs WHERE grp = 7 AND kind = 'c' AND id <> $1 LIMIT 25", false},
      {"SELECT id FROM docs WHERE grp BETWEEN 2 AND 3 AND id <> $1 ORDER BY grp DESC LIMIT 90", false},
  };
  return out;
}

TEST_F(PointReadAheadTest, StatementsGiveTheSameRowsAndReadTheSameFrames) {
  std::vector<Statement> cases = statements();
  for (size_t round = 0; round < 3; ++round) {
    for (Statement& c : cases) {
      c.params = c.ann ? std::vector<Value>{query_vector(round * 31 + 7), Value()} : std::vector<Value>{Value()};
      SCOPED_TRACE(c.sql);
      // Off, on, off: the pool each run starts from is what the same
      // statement left, one way or the other.
      const Outcome off = run_statement(c.sql, c.params, false);
      const Outcome on = run_statement(c.sql, c.params, true);
      const Outcome again = run_statement(c.sql, c.params, false);
      ASSERT_EQ(off.error, "");
      ASSERT_EQ(on.error, "");
      EXPECT_FALSE(off.rows.empty());
      EXPECT_EQ(on.rows, off.rows);
      EXPECT_EQ(again.rows, off.rows);
      // The pool's pages differ by what each way pooled last.
      EXPECT_LE(on.frames, std::max(off.frames, again.frames) + kCachePages);
      EXPECT_GE(on.frames + kCachePages, std::min(off.frames, again.frames));
    }
  }
}

TEST_F(PointReadAheadTest, DamagedLeafFailsTheStatementAsWithoutReadAhead) {
  std::mt19937_64 rng(0xDA3A);
  const std::vector<Statement> cases = statements();
  size_t failed = 0;
  for (size_t round = 0; round < 8; ++round) {
    Statement c = cases[round % 2 == 0 ? 1 : 5 + rng() % 5];
    c.params = c.ann ? std::vector<Value>{query_vector(round + 1000), Value()} : std::vector<Value>{Value()};
    SCOPED_TRACE(c.sql);
    const Outcome clean = run_statement(c.sql, c.params, false);
    ASSERT_EQ(clean.error, "");
    // A row the statement reads; range scans of every other leaf, twice,
    // then push its leaf out of the pool.
    const int64_t victim = std::stoll(clean.rows[rng() % clean.rows.size()]);
    const storage::PageId bad = leaf_of(victim);
    for (int pass = 0; pass < 2; ++pass) {
      for (const char* range : {"id < {}", "id > {}"}) {
        const std::string where = fmt::format(fmt::runtime(range), range[3] == '<' ? victim - 20 : victim + 20);
        ASSERT_EQ(run(*conn_, "SELECT count(*) FROM docs WHERE " + where + " AND length(pad) > 0"), "ok");
      }
    }
    damage(bad);
    const Outcome off = run_statement(c.sql, c.params, false);
    const Outcome on = run_statement(c.sql, c.params, true);
    const Outcome again = run_statement(c.sql, c.params, false);
    damage(bad);  // repaired
    EXPECT_NE(off.error, "");
    EXPECT_EQ(on.error, off.error);
    EXPECT_EQ(again.error, off.error);
    failed += off.error.empty() ? 0 : 1;
  }
  EXPECT_GE(failed, 7u);
}

}  // namespace
}  // namespace dz::sql::testing
