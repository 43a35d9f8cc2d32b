// The ANN road keeps the rows its hits read for the table's current state:
// a repeated top-k over an unchanged table reads none of those rows' pages
// again and gives the same rows bit for bit; a commit that writes the table
// drops the kept rows at once (a deleted row's bytes do not stay behind),
// and the next top-k reads the table as it now is. A commit that only
// appends leaves them to the next state: the next top-k reads the appended
// rows and nothing it kept.
#include <bit>
#include <random>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "core/database.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/ann/ann_topk.hpp"
#include "storage/buffer/pool.hpp"

namespace dz::sql::testing {
namespace {

constexpr size_t kCachePages = 16;
constexpr int64_t kRows = 2000;
constexpr size_t kDim = 16;

std::vector<float> normal_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

class AnnResidentRowsTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // A page cache far below the table: without kept rows every top-k
    // reads most of its hits' leaves again.
    db_.reset();
    core::DatabaseBuilder b = builder();
    b.cache_size(kCachePages);
    auto h = std::move(b).open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, emb VECTOR(16), pad TEXT)"), "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'cosine', filters = 'kind')"),
              "ok");
    std::mt19937_64 rng(0xA11E);
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t id = 1; id <= kRows; ++id) {
      std::vector<Value> params{Value::integer(id), Value::text(id % 3 == 0 ? "a" : "b"),
                                Value::vector(normal_vector(rng)),
                                Value::text(std::string(1200 + rng() % 300, char('a' + id % 26)))};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4)", params), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }
  void TearDown() override {
    conn_.reset();
    ConnectionTest::TearDown();
  }

  struct Outcome {
    std::vector<std::string> rows;
    uint64_t frames = 0;
    uint64_t hits_read = 0;  // hits whose rows were read from the table
  };

  // `guard` goes into the statement so that no result cache answers a
  // repeat.
  Outcome top_k(const Value& query, int64_t guard, Connection* on = nullptr) {
    Outcome out;
    const uint64_t before = storage::BufferPool::frames_read();
    const uint64_t hits_before = ann_hit_rows_read();
    auto r = (on != nullptr ? on : conn_.get())
                 ->query("SELECT id, emb <=> $1, length(pad) FROM docs WHERE kind = 'b' AND id <> $2 ORDER BY emb "
                         "<=> $1 LIMIT 500",
                         std::vector<Value>{query, Value::integer(guard)});
    out.frames = storage::BufferPool::frames_read() - before;
    out.hits_read = ann_hit_rows_read() - hits_before;
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r) return out;
    for (const Row& row : r->rows) {
      out.rows.push_back(fmt::format("{} {:a} {}", row[0].as_integer(), row[1].as_real(), row[2].as_integer()));
    }
    return out;
  }

  bool rows_kept() { return db_->extensions()->lock().contains(ann_resident_rows_key("docs")); }

  std::unique_ptr<Connection> conn_;
};

TEST_F(AnnResidentRowsTest, WarmTopKReadsNoRowPagesAndACommitDropsTheKeptRows) {
  std::mt19937_64 rng(0x70CC);
  const Value query = Value::vector(normal_vector(rng));
  const Outcome cold = top_k(query, -1);
  ASSERT_EQ(cold.rows.size(), 500u);
  EXPECT_GT(cold.frames, 100u);
  EXPECT_TRUE(rows_kept());
  for (int64_t guard = -2; guard > -5; --guard) {
    const Outcome warm = top_k(query, guard);
    EXPECT_EQ(warm.rows, cold.rows);
    // The catalog and the table's root at most: every hit's row is kept.
    EXPECT_LE(warm.frames, 3u);
  }
  // Another query meets rows the first did not read, and keeps them too.
  const Value other = Value::vector(normal_vector(rng));
  const Outcome first = top_k(other, -10);
  const Outcome second = top_k(other, -11);
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_LE(second.frames, 3u);

  // Delete the nearest hit: the commit drops the kept rows, and the next
  // top-k no longer finds it.
  const std::string nearest = cold.rows.front().substr(0, cold.rows.front().find(' '));
  ASSERT_EQ(run(*conn_, "DELETE FROM docs WHERE id = " + nearest), "ok");
  EXPECT_FALSE(rows_kept());
  const Outcome after = top_k(query, -20);
  ASSERT_EQ(after.rows.size(), 500u);
  for (const std::string& row : after.rows) EXPECT_NE(row.substr(0, row.find(' ')), nearest);
  EXPECT_EQ(std::vector<std::string>(after.rows.begin(), after.rows.begin() + 10),
            std::vector<std::string>(cold.rows.begin() + 1, cold.rows.begin() + 11));

  // A change to a kept row is read as it now is.
  ASSERT_EQ(run(*conn_, "UPDATE docs SET pad = 'short' WHERE id = " +
                            after.rows.front().substr(0, after.rows.front().find(' '))),
            "ok");
  EXPECT_FALSE(rows_kept());
  const Outcome updated = top_k(query, -21);
  ASSERT_FALSE(updated.rows.empty());
  EXPECT_EQ(updated.rows.front().substr(updated.rows.front().rfind(' ') + 1), "5");
}

// A cold top-k keeps the rows it reads with the sums of squares their
// distances summed: each is the bits of a sum over the stored vector alone,
// in element order in double, so a warm top-k sums only the products.
TEST_F(AnnResidentRowsTest, AColdTopKKeepsEachRowsSumOfSquares) {
  std::mt19937_64 rng(0x5C0A);
  const Value query = Value::vector(normal_vector(rng));
  const Outcome cold = top_k(query, -1);
  ASSERT_EQ(cold.rows.size(), 500u);
  const auto kept = db_->extensions()->get<AnnResidentRows>(ann_resident_rows_key("docs"));
  ASSERT_NE(kept, nullptr);
  std::vector<int64_t> ids;
  for (const std::string& row : cold.rows) ids.push_back(std::stoll(row.substr(0, row.find(' '))));
  std::vector<std::optional<AnnKeptRow>> found(ids.size());
  kept->find_many(ids, found);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(found[i].has_value());
    ASSERT_NE(found[i]->norm_slot, kNoNormSlot);
    auto r = conn_->query("SELECT emb FROM docs WHERE id = $1", std::vector<Value>{Value::integer(ids[i])});
    ASSERT_TRUE(r && r->rows.size() == 1);
    double norm = 0;
    for (float x : r->rows[0][0].as_vector()) norm = norm + static_cast<double>(x) * static_cast<double>(x);
    EXPECT_EQ(std::bit_cast<uint64_t>(found[i]->norm), std::bit_cast<uint64_t>(norm));
  }
  const Outcome warm = top_k(query, -2);
  EXPECT_EQ(warm.rows, cold.rows);
  EXPECT_EQ(warm.hits_read, 0u);
}

// One appended row: the next top-k reads it and the few pages on its way,
// and takes every hit it read before from the kept rows, however many
// appends come one after another. A snapshot from before the appends
// reads its own rows and leaves the newest ones kept.
TEST_F(AnnResidentRowsTest, AnAppendLeavesTheKeptRowsToTheNextState) {
  std::mt19937_64 rng(0xADD5);
  const Value query = Value::vector(normal_vector(rng));
  const Outcome cold = top_k(query, -1);
  ASSERT_EQ(cold.rows.size(), 500u);
  EXPECT_GT(cold.hits_read, 400u);
  std::unique_ptr<Connection> older = open();
  ASSERT_NE(older, nullptr);
  ASSERT_EQ(run(*older, "BEGIN READ ONLY"), "ok");
  ASSERT_TRUE(older->query("SELECT count(*) FROM docs", {}));
  const uint64_t carried_before = ann_resident_rows_carried();
  for (int64_t id = kRows + 1; id <= kRows + 6; ++id) {
    SCOPED_TRACE(id);
    // Far from the query, so that the answer stays the cold one.
    std::vector<float> far(kDim, 0.0f);
    far[id % kDim] = 1.0f;
    ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, 'a', $2, 'new')", {Value::integer(id), Value::vector(far)}),
              "ok");
    EXPECT_TRUE(rows_kept());
    const Outcome after = top_k(query, -100 - id);
    EXPECT_EQ(after.rows, cold.rows);
    EXPECT_EQ(after.hits_read, 0u);
    // The catalog, the table's root and the appended row's leaf.
    EXPECT_LE(after.frames, 4u);
  }
  EXPECT_GE(ann_resident_rows_carried() - carried_before, 6 * 400u);
  const Outcome old_snapshot = top_k(query, -200, older.get());
  EXPECT_EQ(old_snapshot.rows, cold.rows);
  EXPECT_GT(old_snapshot.hits_read, 400u);
  const Outcome newest = top_k(query, -201);
  EXPECT_EQ(newest.rows, cold.rows);
  EXPECT_EQ(newest.hits_read, 0u);
  ASSERT_EQ(run(*older, "COMMIT"), "ok");

  // An update of a row no hit reads still drops them: the kept bytes are
  // whole rows.
  ASSERT_EQ(run(*conn_, "UPDATE docs SET pad = 'x' WHERE id = " + std::to_string(kRows + 1)), "ok");
  EXPECT_FALSE(rows_kept());
  const Outcome updated = top_k(query, -202);
  EXPECT_EQ(updated.rows, cold.rows);
  EXPECT_GT(updated.hits_read, 400u);
}

// A row read from the table is kept by taking its buffer over, not by a
// copy, and the caller goes on with the kept bytes; a row kept already
// leaves the caller's bytes as they were, and the first bytes stay kept.
TEST(AnnResidentRowsKeep, TakesTheBufferOverOrLeavesTheBytesAsTheyWere) {
  AnnResidentRows kept(AnnTableState{7, 1}, 1);
  txn::Bytes row(300, 0x5A);
  const uint8_t* buffer = row.data();
  const std::optional<AnnKeptRow> taken = kept.keep(42, row);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->bytes.data(), buffer);
  EXPECT_EQ(taken->bytes.size(), 300u);
  EXPECT_TRUE(row.empty());
  const auto found = kept.find(42);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data(), buffer);
  EXPECT_EQ(kept.max_row_id(), 42);

  txn::Bytes again(200, 0x11);
  const uint8_t* again_buffer = again.data();
  EXPECT_FALSE(kept.keep(42, again).has_value());
  EXPECT_EQ(again.data(), again_buffer);
  EXPECT_EQ(again, txn::Bytes(200, 0x11));
  EXPECT_EQ(kept.find(42)->data(), buffer);
  EXPECT_EQ(kept.find(42)->size(), 300u);
}

}  // namespace
}  // namespace dz::sql::testing
