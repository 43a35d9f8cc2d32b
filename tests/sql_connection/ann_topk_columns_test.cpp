// The ANN top-k written into a caller's flat buffer must be the statement's
// own rows: the same cells in the same order (ties, the cut, the tail of
// rows appended after the index was built, rows without a distance kept
// out by the WHERE), the same read charges and the same error when a read
// budget runs out part way, and no item row built per candidate; each
// hit's stored row walked once for its condition, vector cell and items,
// with the cells, charges and errors of a walk for each. A statement that
// does not fit answers with its rows and leaves the buffer unfilled.
#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_hits_ahead.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/ann/ann_topk.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/ann/ann_topk_columns.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::sql::testing {
namespace {

// A cell as text with every bit of its value.
std::string cell(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return fmt::format("i{}", v.as_integer());
    case ValueKind::Real: return fmt::format("r{:016x}", std::bit_cast<uint64_t>(v.as_real()));
    case ValueKind::Timestamp: return fmt::format("t{}", v.as_timestamp());
    case ValueKind::Text: return fmt::format("s{}", v.as_text());
    default: return "other";
  }
}

struct Outcome {
  std::string error;  // empty when the statement succeeded
  std::vector<std::string> names;
  std::vector<std::string> cells;  // row-major
  uint64_t charged = 0;
  bool filled = false;
  uint64_t rows_built = 0;  // item rows the statement made
  uint64_t hit_walks = 0;   // walks of hits' stored rows
  uint64_t rejected = 0;    // hits the condition rejected on their stored bytes
  uint64_t tail_whole = 0;  // rows of the tail decoded whole
};

// Hits read ahead answer as reading each in turn does (cells, charges,
// walks, rejections) and as the rows road does (cells, charges).
void expect_read_ahead_as_in_turn(const Outcome& ahead, const Outcome& in_turn, const Outcome& rows) {
  EXPECT_EQ(ahead.cells, in_turn.cells);
  EXPECT_EQ(ahead.cells, rows.cells);
  EXPECT_EQ(ahead.charged, in_turn.charged);
  EXPECT_EQ(ahead.charged, rows.charged);
  EXPECT_EQ(ahead.hit_walks, in_turn.hit_walks);
  EXPECT_EQ(ahead.rejected, in_turn.rejected);
}

// Turns reading a hit in one walk off (the condition, the vector cell and
// the items each walk the row) for the scope's life.
class ThreeWalks {
 public:
  ThreeWalks() { AnnItemRows::one_walk_switch().store(false); }
  ~ThreeWalks() { AnnItemRows::one_walk_switch().store(true); }
};

// Turns reading hits ahead on the pool off for the scope's life: every hit
// is read in its turn.
class NoHitsAhead {
 public:
  NoHitsAhead() { ann_hits_ahead_switch().store(false); }
  ~NoHitsAhead() { ann_hits_ahead_switch().store(true); }
};

class AnnTopKColumnsTest : public ConnectionTest {
 protected:
  static constexpr int kDim = 8;
  static constexpr int64_t kNow = 1'750'000'000'000'000;

  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE atoms(id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL, "
                          "score REAL NOT NULL, created_at TIMESTAMP NOT NULL, expires_at TIMESTAMP, "
                          "text_content TEXT, embedding VECTOR(8))"),
              "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX atoms_ann ON atoms USING ann (embedding) WITH (metric = 'cosine', "
                          "filters = 'region_id,kind')"),
              "ok");
  }
  void TearDown() override {
    conn_.reset();
    ConnectionTest::TearDown();
  }

  // An append that is rolled back: the table's state does not move.
  void rolled_back_append(int64_t id) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    ASSERT_EQ(run_params(*conn_, "INSERT INTO atoms VALUES ($1, 1, 'note', 0.5, $2, NULL, 'gone', $3)",
                         {Value::integer(id), Value::timestamp(kNow), Value::vector(std::vector<float>(kDim, 0.5f))}),
              "ok");
    ASSERT_EQ(run(*conn_, "ROLLBACK"), "ok");
  }

  // Seeded rows: NULL and zero vectors, repeated vectors (ties at any cut),
  // expired and live rows, three kinds, two regions.
  void insert_rows(int64_t first, int64_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> shared;
    for (int i = 0; i < 6; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = float(int(rng() % 41) - 20) / 8.0f;
      shared.push_back(v);
    }
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    const char* kinds[] = {"fact", "note", "event"};
    for (int64_t id = first; id < first + count; ++id) {
      Value emb;
      const uint32_t pick = rng() % 10;
      if (pick == 0) {
        emb = Value();
      } else if (pick == 1) {
        emb = Value::vector(std::vector<float>(kDim, 0.0f));
      } else if (pick <= 3) {
        emb = Value::vector(shared[rng() % shared.size()]);
      } else {
        std::vector<float> v(kDim);
        for (float& x : v) x = float(int(rng() % 401) - 200) / 64.0f;
        emb = Value::vector(v);
      }
      const Value expires = rng() % 4 == 0 ? Value::timestamp(kNow - int64_t(rng() % 1000) * 1000000)
                                           : (rng() % 2 ? Value::timestamp(kNow + 86400LL * 1000000) : Value());
      std::vector<Value> params{Value::integer(id),
                                Value::integer(rng() % 5 == 0 ? 2 : 1),
                                Value::text(kinds[rng() % 3]),
                                Value::real(float(rng() % 8) / 8.0f),
                                Value::timestamp(kNow - int64_t(rng() % 50) * 3600LL * 1000000),
                                expires,
                                Value::text(fmt::format("text {} {}", id, rng() % 7)),
                                emb};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO atoms VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", params), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }

  // The statement through the connection, its rows either in the result or
  // in `columns` (when given), under a read budget of `budget` bytes. With
  // `typed_distances` the buffer hands the distance (the fourth item) as a
  // number, written here into the row's cells as the REAL it stands for.
  Outcome run_statement(const std::string& sql, const std::vector<Value>& params, size_t width, bool into_columns,
                        uint64_t budget_bytes, Connection* on = nullptr, bool typed_distances = false) {
    Outcome out;
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = budget_bytes;
    budget->per_value_limit = uint64_t{1} << 20;
    AnnTopKColumns columns;
    columns.width = width;
    columns.typed_distances = typed_distances;
    const uint64_t built_before = AnnItemRows::rows_built();
    const uint64_t walks_before = AnnItemRows::hit_walks();
    const uint64_t rejected_before = scan_filter_rejected_entries().load();
    const uint64_t tail_whole_before = ann_tail_rows_decoded_whole();
    {
      ReadBudgetScope scope(budget);
      std::optional<AnnTopKColumnsScope> handed;
      if (into_columns) handed.emplace(columns);
      auto r = (on != nullptr ? on : conn_.get())->query(sql, params);
      if (!r) {
        out.error = r.error().display();
      } else {
        out.names = r->columns;
        for (const Row& row : r->rows) {
          for (const Value& v : row) out.cells.push_back(cell(v));
        }
        if (columns.filled) {
          EXPECT_TRUE(r->rows.empty());
          for (size_t i = 0; i < columns.rows; ++i) {
            const std::span<const Value> row = columns.row(i);
            for (size_t k = 0; k < row.size(); ++k) {
              out.cells.push_back(typed_distances && k == 3 ? cell(Value::real(columns.distances[i])) : cell(row[k]));
            }
          }
        }
      }
    }
    out.rows_built = AnnItemRows::rows_built() - built_before;
    out.hit_walks = AnnItemRows::hit_walks() - walks_before;
    out.rejected = scan_filter_rejected_entries().load() - rejected_before;
    out.tail_whole = ann_tail_rows_decoded_whole() - tail_whole_before;
    out.filled = columns.filled;
    out.charged = budget_bytes - budget->remaining.load();
    return out;
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(AnnTopKColumnsTest, ColumnsEqualTheStatementRows) {
  insert_rows(1, 700, 20261216u);
  std::mt19937 rng(7u);
  std::vector<float> q(kDim);
  auto draw_query = [&] {
    for (float& x : q) x = float(int(rng() % 401) - 200) / 64.0f;
  };
  struct Case {
    const char* label;
    const char* extra;  // further conditions
    bool text;          // the text as a fifth item
    const char* limit;
  };
  const Case cases[] = {
      {"small k", "", false, "LIMIT 5"},
      {"k near the table", "", false, "LIMIT 500"},
      {"k above the table", "", false, "LIMIT 4096"},
      {"kinds", " AND kind IN ('note', 'event')", false, "LIMIT 300"},
      {"time filter", " AND created_at > $4", false, "LIMIT 200"},
      {"texts", "", true, "LIMIT 250"},
      {"offset", "", false, "LIMIT 40 OFFSET 17"},
  };
  auto statement = [](const Case& c) {
    return fmt::format("SELECT id, score, created_at, embedding <=> $1{} FROM atoms WHERE region_id = $2 AND "
                       "embedding <=> $1 IS NOT NULL AND (expires_at IS NULL OR expires_at > $3){} "
                       "ORDER BY embedding <=> $1 {}",
                       c.text ? ", text_content" : "", c.extra, c.limit);
  };
  auto check_round = [&](const char* round) {
    for (const Case& c : cases) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        SCOPED_TRACE(fmt::format("{}: {} #{}", round, c.label, repeat));
        draw_query();
        // A query equal to a shared vector ties with every row that holds it.
        if (repeat == 2) {
          auto r = conn_->query("SELECT embedding FROM atoms WHERE embedding IS NOT NULL ORDER BY id LIMIT 1", {});
          ASSERT_TRUE(r && !r->rows.empty());
          const auto v = r->rows[0][0].as_vector();
          q.assign(v.begin(), v.end());
        }
        const std::vector<Value> params{Value::vector(q), Value::integer(1), Value::timestamp(kNow),
                                        Value::timestamp(kNow - 20 * 3600LL * 1000000)};
        const std::string sql = statement(c);
        const bool timed = std::string_view(c.extra).find("$4") != std::string_view::npos;
        const std::vector<Value> used(params.begin(), params.begin() + (timed ? 4 : 3));
        const size_t width = c.text ? 5 : 4;
        // The first statement after a write may build the index or read
        // rows the resident cache then keeps: both roads run after it.
        ASSERT_EQ(run_statement(sql, used, width, false, uint64_t{1} << 40).error, "");
        const Outcome rows = run_statement(sql, used, width, false, uint64_t{1} << 40);
        const Outcome flat = run_statement(sql, used, width, true, uint64_t{1} << 40);
        ASSERT_EQ(rows.error, "");
        ASSERT_EQ(flat.error, "");
        EXPECT_FALSE(rows.filled);
        EXPECT_TRUE(flat.filled);
        EXPECT_GT(rows.cells.size(), 0u);
        EXPECT_EQ(flat.names, rows.names);
        EXPECT_EQ(flat.cells, rows.cells);
        EXPECT_EQ(flat.charged, rows.charged);
        EXPECT_EQ(flat.rows_built, 0u);
        EXPECT_GE(rows.rows_built, rows.cells.size() / width);
        // Each hit's row walked once: a kept one saves the vector cell's and
        // the decode's walks.
        Outcome three;
        {
          ThreeWalks off;
          three = run_statement(sql, used, width, true, uint64_t{1} << 40);
        }
        EXPECT_EQ(three.cells, flat.cells);
        EXPECT_EQ(three.charged, flat.charged);
        // The distances handed as numbers: the same bits, rows and charges.
        const Outcome typed = run_statement(sql, used, width, true, uint64_t{1} << 40, nullptr, true);
        EXPECT_TRUE(typed.filled);
        EXPECT_EQ(typed.cells, rows.cells);
        EXPECT_EQ(typed.charged, rows.charged);
        // Hits read ahead on the pool: the cells, charges, walks and
        // rejections of reading each hit in its turn.
        const uint64_t read_ahead_before = ann_hits_read_ahead();
        const Outcome ahead = run_statement(sql, used, width, true, uint64_t{1} << 40);
        EXPECT_EQ(ahead.cells, flat.cells);
        // A pool of 300 hits or more is read ahead in chunks.
        if (round == std::string_view("indexed") && flat.cells.size() / width >= 300) {
          EXPECT_GT(ann_hits_read_ahead(), read_ahead_before);
        }
        Outcome in_turn;
        {
          NoHitsAhead off;
          in_turn = run_statement(sql, used, width, true, uint64_t{1} << 40);
        }
        EXPECT_EQ(in_turn.cells, flat.cells);
        EXPECT_EQ(in_turn.charged, flat.charged);
        EXPECT_EQ(in_turn.hit_walks, flat.hit_walks);
        EXPECT_EQ(in_turn.rejected, flat.rejected);
        EXPECT_GT(flat.hit_walks, 0u);
        if (round == std::string_view("indexed")) {
          EXPECT_GE(three.hit_walks, flat.hit_walks + 2 * (flat.cells.size() / width));
        }
        // A budget that runs out part way: the same error, the same charge.
        for (const uint64_t part : {rows.charged / 3, rows.charged - 1}) {
          const Outcome short_rows = run_statement(sql, used, width, false, part);
          const Outcome short_flat = run_statement(sql, used, width, true, part);
          EXPECT_NE(short_rows.error, "");
          EXPECT_EQ(short_flat.error, short_rows.error);
          EXPECT_EQ(short_flat.charged, short_rows.charged);
          EXPECT_FALSE(short_flat.filled);
          {
            NoHitsAhead off;
            const Outcome short_in_turn = run_statement(sql, used, width, true, part);
            EXPECT_EQ(short_in_turn.error, short_flat.error);
            EXPECT_EQ(short_in_turn.charged, short_flat.charged);
            EXPECT_EQ(short_in_turn.hit_walks, short_flat.hit_walks);
            EXPECT_EQ(short_in_turn.rejected, short_flat.rejected);
          }
          const Outcome short_typed = run_statement(sql, used, width, true, part, nullptr, true);
          EXPECT_EQ(short_typed.error, short_rows.error);
          EXPECT_EQ(short_typed.charged, short_rows.charged);
          ThreeWalks off;
          const Outcome short_three = run_statement(sql, used, width, true, part);
          EXPECT_EQ(short_three.error, short_flat.error);
          EXPECT_EQ(short_three.charged, short_flat.charged);
        }
      }
    }
  };
  check_round("indexed");
  // Rows appended after the index was built are the tail's.
  insert_rows(701, 60, 99u);
  check_round("with a tail");
}

// Rows appended after the index was built, read in place for the flat
// buffer, under a seeded mix of appends, rolled-back appends, updates and
// deletes (which drop the cached index), at the newest snapshot and at one
// held since an earlier step: the cells, charges and rejections are the
// rows road's (which decodes every tail row whole), and no tail row with
// a vector cell is decoded whole.
TEST_F(AnnTopKColumnsTest, TailRowsReadInPlaceAsTheRowsRoadReadsThem) {
  insert_rows(1, 400, 515u);
  std::mt19937 rng(20261217u);
  int64_t next_id = 401;
  std::unique_ptr<Connection> older = open();
  ASSERT_NE(older, nullptr);
  bool older_open = false;
  uint64_t rows_road_tail_rows = 0;
  const char* extras[] = {"", " AND kind IN ('note', 'fact')", " AND created_at > $4"};
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    switch (rng() % 8) {
      case 0:
        ASSERT_EQ(run(*conn_, fmt::format("UPDATE atoms SET region_id = 3 - region_id WHERE id = {}",
                                          1 + int64_t(rng() % uint32_t(next_id - 1)))),
                  "ok");
        break;
      case 1:
        ASSERT_EQ(run(*conn_, fmt::format("DELETE FROM atoms WHERE id = {}", 1 + int64_t(rng() % uint32_t(next_id - 1)))),
                  "ok");
        break;
      case 2:
        rolled_back_append(next_id);
        break;
      case 3:
        // A reader holding this step's snapshot through the next appends.
        if (older_open) ASSERT_EQ(run(*older, "COMMIT"), "ok");
        ASSERT_EQ(run(*older, "BEGIN READ ONLY"), "ok");
        ASSERT_TRUE(older->query("SELECT count(*) FROM atoms", {}));
        older_open = true;
        break;
      default: {
        const int64_t count = 1 + int64_t(rng() % 25);
        insert_rows(next_id, count, rng());
        next_id += count;
      }
    }
    std::vector<float> q(kDim);
    for (float& x : q) x = float(int(rng() % 401) - 200) / 64.0f;
    const char* extra = extras[rng() % 3];
    const std::string sql = fmt::format(
        "SELECT id, score, created_at, embedding <=> $1 FROM atoms WHERE region_id = $2 AND embedding <=> $1 IS NOT "
        "NULL AND (expires_at IS NULL OR expires_at > $3){} ORDER BY embedding <=> $1 LIMIT {}",
        extra, 1 + rng() % 300);
    std::vector<Value> params{Value::vector(q), Value::integer(1 + rng() % 2), Value::timestamp(kNow)};
    if (extra == extras[2]) params.push_back(Value::timestamp(kNow - 20 * 3600LL * 1000000));
    auto nulls = conn_->query("SELECT count(*) FROM atoms WHERE id > 400 AND embedding IS NULL", {});
    ASSERT_TRUE(nulls);
    const uint64_t tail_nulls = uint64_t(nulls->rows[0][0].as_integer());
    for (Connection* on : {conn_.get(), older_open ? older.get() : nullptr}) {
      if (on == nullptr) continue;
      SCOPED_TRACE(on == conn_.get() ? "newest" : "older snapshot");
      // The first statement after a write may build the index.
      ASSERT_EQ(run_statement(sql, params, 4, false, uint64_t{1} << 40, on).error, "");
      const Outcome rows = run_statement(sql, params, 4, false, uint64_t{1} << 40, on);
      const Outcome flat = run_statement(sql, params, 4, true, uint64_t{1} << 40, on);
      ASSERT_EQ(rows.error, "");
      ASSERT_EQ(flat.error, "");
      EXPECT_TRUE(flat.filled);
      EXPECT_EQ(flat.cells, rows.cells);
      EXPECT_EQ(flat.charged, rows.charged);
      EXPECT_EQ(flat.rejected, rows.rejected);
      EXPECT_LE(flat.tail_whole, tail_nulls);
      rows_road_tail_rows += rows.tail_whole;
    }
  }
  if (older_open) ASSERT_EQ(run(*older, "COMMIT"), "ok");
  // The steps had tails to read.
  EXPECT_GT(rows_road_tail_rows, 0u);
}

// The rows the road keeps per table state, under a seeded mix of appends,
// rolled-back appends, appends undone by a delete in the same transaction,
// text scrubs, re-embeds, attribute updates and deletes, at the newest
// snapshot and at one held since an earlier step: every statement answers
// with the cells, charges, rejections and budget errors of the same
// statement run cold (no kept rows), through the flat buffer and through
// result rows.
TEST_F(AnnTopKColumnsTest, KeptRowsAnswerAsAColdReadUnderEveryWrite) {
  insert_rows(1, 500, 8080u);
  std::mt19937 rng(20261218u);
  int64_t next_id = 501;
  std::unique_ptr<Connection> older = open();
  ASSERT_NE(older, nullptr);
  bool older_open = false;
  const uint64_t carried_before = ann_resident_rows_carried();
  // A cold statement: the kept rows set aside while it runs, then put back,
  // so that the next step's write meets the rows the steps kept.
  auto run_cold = [&](const std::string& sql, const std::vector<Value>& params, size_t width, bool into_columns,
                      uint64_t budget, Connection* on) {
    const std::string key = ann_resident_rows_key("atoms");
    std::shared_ptr<AnnResidentRows> kept = db_->extensions()->get<AnnResidentRows>(key);
    db_->extensions()->lock().erase(key);
    Outcome out = run_statement(sql, params, width, into_columns, budget, on);
    if (kept) db_->extensions()->lock().put(key, std::move(kept));
    return out;
  };
  auto some_row = [&] { return 1 + int64_t(rng() % uint32_t(next_id - 1)); };
  const char* items[] = {"id, score, created_at, embedding <=> $1", "id, score, created_at, text_content, embedding <=> $1"};
  for (int step = 0; step < 48; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    switch (rng() % 11) {
      case 0:
        ASSERT_EQ(run(*conn_, fmt::format("UPDATE atoms SET region_id = 3 - region_id WHERE id = {}", some_row())),
                  "ok");
        break;
      case 1:
        ASSERT_EQ(run(*conn_, fmt::format("DELETE FROM atoms WHERE id = {}", some_row())), "ok");
        break;
      case 2:
        // A forgotten atom: its text and vector scrubbed in place.
        ASSERT_EQ(run(*conn_, fmt::format("UPDATE atoms SET text_content = '', embedding = NULL WHERE id = {}",
                                          some_row())),
                  "ok");
        break;
      case 3: {
        // A re-embedded atom.
        std::vector<float> v(kDim);
        for (float& x : v) x = float(int(rng() % 401) - 200) / 64.0f;
        ASSERT_EQ(run_params(*conn_, "UPDATE atoms SET embedding = $2 WHERE id = $1",
                             {Value::integer(some_row()), Value::vector(v)}),
                  "ok");
        break;
      }
      case 4:
        rolled_back_append(next_id);
        break;
      case 5:
        // Appended and deleted in one commit, with an older row.
        ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
        ASSERT_EQ(run_params(*conn_, "INSERT INTO atoms VALUES ($1, 1, 'fact', 0.25, $2, NULL, 'brief', $3)",
                             {Value::integer(next_id), Value::timestamp(kNow),
                              Value::vector(std::vector<float>(kDim, -0.75f))}),
                  "ok");
        ASSERT_EQ(run(*conn_, fmt::format("DELETE FROM atoms WHERE id IN ({}, {})", next_id, some_row())), "ok");
        ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
        ++next_id;
        break;
      case 6:
        // A reader holding this step's snapshot through the next writes.
        if (older_open) {
          ASSERT_EQ(run(*older, "COMMIT"), "ok");
        }
        ASSERT_EQ(run(*older, "BEGIN READ ONLY"), "ok");
        ASSERT_TRUE(older->query("SELECT count(*) FROM atoms", {}));
        older_open = true;
        break;
      default: {
        const int64_t count = 1 + int64_t(rng() % 4);
        insert_rows(next_id, count, rng());
        next_id += count;
      }
    }
    std::vector<float> q(kDim);
    for (float& x : q) x = float(int(rng() % 401) - 200) / 64.0f;
    const size_t pick = rng() % 2;
    const std::string sql = fmt::format(
        "SELECT {} FROM atoms WHERE region_id = $2 AND embedding <=> $1 IS NOT NULL AND (expires_at IS NULL OR "
        "expires_at > $3) ORDER BY embedding <=> $1 LIMIT {}",
        items[pick], 1 + rng() % 400);
    const std::string prime = sql.substr(0, sql.rfind("LIMIT")) + "LIMIT 1";
    const size_t width = pick == 0 ? 4 : 5;
    const std::vector<Value> params{Value::vector(q), Value::integer(1 + rng() % 2), Value::timestamp(kNow)};
    // The same statement with its clock a microsecond apart per run, so
    // that no statement result cache answers a repeat (no row expires
    // within those microseconds).
    int64_t tick = 0;
    auto ticked = [&] {
      std::vector<Value> p = params;
      p[2] = Value::timestamp(kNow + ++tick);
      return p;
    };
    const bool into_columns = rng() % 3 != 0;
    const bool short_budget = rng() % 4 == 0;
    // The older snapshot first: it meets the rows the newest state kept
    // and must not read them.
    for (Connection* on : {older_open ? older.get() : nullptr, conn_.get()}) {
      if (on == nullptr) continue;
      SCOPED_TRACE(on == conn_.get() ? "newest" : "older snapshot");
      // A statement of one row builds the index where the write dropped it,
      // so that the charges below are the rows' alone. The first full
      // statement after a write reads with the rows an earlier state kept,
      // the second with its own.
      ASSERT_EQ(run_statement(prime, ticked(), width, into_columns, uint64_t{1} << 40, on).error, "");
      const Outcome first = run_statement(sql, ticked(), width, into_columns, uint64_t{1} << 40, on);
      const Outcome warm = run_statement(sql, ticked(), width, into_columns, uint64_t{1} << 40, on);
      const Outcome cold = run_cold(sql, ticked(), width, into_columns, uint64_t{1} << 40, on);
      ASSERT_EQ(first.error, "");
      ASSERT_EQ(warm.error, "");
      ASSERT_EQ(cold.error, "");
      for (const Outcome* kept : {&first, &warm}) {
        EXPECT_EQ(kept->cells, cold.cells);
        EXPECT_EQ(kept->charged, cold.charged);
        EXPECT_EQ(kept->rejected, cold.rejected);
      }
      if (short_budget) {
        // The budget runs out part way through the kept rows, then cold.
        const uint64_t part = cold.charged / 2;
        const Outcome short_warm = run_statement(sql, ticked(), width, into_columns, part, on);
        const Outcome short_cold = run_cold(sql, ticked(), width, into_columns, part, on);
        EXPECT_NE(short_cold.error, "");
        EXPECT_EQ(short_warm.error, short_cold.error);
        EXPECT_EQ(short_warm.charged, short_cold.charged);
      }
    }
  }
  if (older_open) {
    ASSERT_EQ(run(*older, "COMMIT"), "ok");
  }
  // The appends carried kept rows to later states.
  EXPECT_GT(ann_resident_rows_carried(), carried_before);
}

// Rows kept before a column was added and rows appended after it (their
// cell starts one slot longer), read from the kept rows under each later
// schema: the cells, charges and rejections of a cold read.
TEST_F(AnnTopKColumnsTest, KeptRowsAcrossAnAlteredTableAnswerAsAColdRead) {
  insert_rows(1, 600, 5150u);
  auto run_cold = [&](const std::string& sql, const std::vector<Value>& params, size_t width) {
    const std::string key = ann_resident_rows_key("atoms");
    std::shared_ptr<AnnResidentRows> kept = db_->extensions()->get<AnnResidentRows>(key);
    db_->extensions()->lock().erase(key);
    Outcome out = run_statement(sql, params, width, true, uint64_t{1} << 40);
    if (kept) db_->extensions()->lock().put(key, std::move(kept));
    return out;
  };
  const std::string where =
      " FROM atoms WHERE region_id = $2 AND embedding <=> $1 IS NOT NULL AND (expires_at IS NULL OR expires_at > $3) "
      "ORDER BY embedding <=> $1 LIMIT 450";
  int64_t tick = 0;
  auto params = [&] {
    return std::vector<Value>{Value::vector(std::vector<float>{1, 0.5f, -1, 2, 0, 0.25f, 1, -0.5f}),
                              Value::integer(1), Value::timestamp(kNow + ++tick)};
  };
  auto same_as_cold = [&](const std::string& items, size_t width) {
    const std::string sql = "SELECT " + items + where;
    // A statement of one row builds the index where a write dropped it, so
    // that the charges below are the rows' alone.
    ASSERT_EQ(run_statement(sql.substr(0, sql.rfind("LIMIT")) + "LIMIT 1", params(), width, true, uint64_t{1} << 40)
                  .error,
              "");
    const Outcome warm = run_statement(sql, params(), width, true, uint64_t{1} << 40);
    const Outcome cold = run_cold(sql, params(), width);
    ASSERT_EQ(warm.error, "");
    ASSERT_EQ(cold.error, "");
    EXPECT_TRUE(warm.filled);
    EXPECT_EQ(warm.cells, cold.cells);
    EXPECT_EQ(warm.charged, cold.charged);
    EXPECT_EQ(warm.rejected, cold.rejected);
  };
  same_as_cold("id, score, expires_at, text_content, embedding <=> $1", 5);
  ASSERT_EQ(run(*conn_, "ALTER TABLE atoms ADD COLUMN weight REAL DEFAULT 2.5"), "ok");
  same_as_cold("id, weight, expires_at, embedding <=> $1", 4);
  insert_rows(601, 300, 5151u);
  same_as_cold("id, text_content, weight, embedding <=> $1", 4);
  ASSERT_EQ(run(*conn_, "UPDATE atoms SET weight = NULL WHERE id % 5 = 0"), "ok");
  same_as_cold("id, weight, created_at, embedding <=> $1", 4);
  same_as_cold("id, weight, created_at, embedding <=> $1", 4);
}

// Kept rows read ahead take their vectors' kept sums of squares under
// cosine: on vectors whose sums round at every step (so that any other
// order of adding the squares shows), each distance is a cold read's to
// the bit, however the rows fall into groups of eight.
TEST_F(AnnTopKColumnsTest, KeptSumsOfSquaresGiveTheColdDistances) {
  constexpr size_t kWide = 96;
  ASSERT_EQ(run(*conn_, fmt::format("CREATE TABLE wide(id INTEGER PRIMARY KEY, kind TEXT, note TEXT, emb VECTOR({}))",
                                    kWide)),
            "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX wide_ann ON wide USING ann (emb) WITH (metric = 'cosine', filters = 'kind')"),
            "ok");
  std::mt19937_64 rng(20261220u);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(kWide);
    for (float& x : v) x = normal(rng) * std::ldexp(1.0f, int(rng() % 9) - 4);
    return v;
  };
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  for (int64_t id = 1; id <= 1500; ++id) {
    const Value note = id % 9 == 0 ? Value() : Value::text(fmt::format("note {}", id));
    ASSERT_EQ(run_params(*conn_, "INSERT INTO wide VALUES ($1, $2, $3, $4)",
                         {Value::integer(id), Value::text(id % 4 == 0 ? "a" : "b"), note,
                          Value::vector(random_vector())}),
              "ok");
  }
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // `id > $2` holds for every row: a guard that changes per run, so that
    // no result cache answers a repeat.
    const std::string sql = fmt::format(
        "SELECT id, note, emb <=> $1 FROM wide WHERE kind = 'b' AND id > $2 AND emb <=> $1 IS NOT NULL ORDER BY emb "
        "<=> $1 LIMIT {}",
        700 + 37 * round);
    const Value query = Value::vector(random_vector());
    const std::string key = ann_resident_rows_key("wide");
    db_->extensions()->lock().erase(key);
    const Outcome cold = run_statement(sql, {query, Value::integer(-1)}, 3, true, uint64_t{1} << 40);
    const uint64_t read_ahead_before = ann_hits_read_ahead();
    const Outcome warm = run_statement(sql, {query, Value::integer(-2)}, 3, true, uint64_t{1} << 40);
    ASSERT_EQ(cold.error, "");
    EXPECT_TRUE(warm.filled);
    EXPECT_GT(ann_hits_read_ahead() - read_ahead_before, 500u);
    EXPECT_EQ(warm.cells, cold.cells);
  }
}

// A window whose rows are partly kept: the kept ones are read ahead, the
// others read in their turns, and the cells, charges and walks are those of
// reading every hit in turn.
TEST_F(AnnTopKColumnsTest, PartlyKeptRowsReadAheadAsInTurn) {
  insert_rows(1, 700, 4242u);
  const std::string sql =
      "SELECT id, score, created_at, embedding <=> $1 FROM atoms WHERE region_id = $2 AND embedding <=> $1 IS NOT "
      "NULL AND (expires_at IS NULL OR expires_at > $3) ORDER BY embedding <=> $1 LIMIT ";
  const std::vector<Value> params{Value::vector(std::vector<float>{1, 0.5f, -1, 2, 0, 0.25f, 1, -0.5f}),
                                  Value::integer(1), Value::timestamp(kNow)};
  // Keeps the rows of the first hits only.
  ASSERT_EQ(run_statement(sql + "60", params, 4, true, uint64_t{1} << 40).error, "");
  const uint64_t read_ahead_before = ann_hits_read_ahead();
  const Outcome ahead = run_statement(sql + "450", params, 4, true, uint64_t{1} << 40);
  const uint64_t read_ahead = ann_hits_read_ahead() - read_ahead_before;
  Outcome in_turn;
  {
    NoHitsAhead off;
    in_turn = run_statement(sql + "450", params, 4, true, uint64_t{1} << 40);
  }
  const Outcome rows = run_statement(sql + "450", params, 4, false, uint64_t{1} << 40);
  ASSERT_EQ(ahead.error, "");
  EXPECT_GT(read_ahead, 0u);
  EXPECT_LT(read_ahead, ahead.cells.size() / 4);
  expect_read_ahead_as_in_turn(ahead, in_turn, rows);
}

// Conditions on the row id (first, after a row cell's term, inside an OR
// with one, as a range): a hit read ahead tests its row's cells without the
// key and builds the key only for a term on it. The cells, charges, walks
// and rejections are those of reading every hit in turn, and the cells and
// charges those of the rows road.
TEST_F(AnnTopKColumnsTest, ConditionsOnTheKeyReadAheadAsInTurn) {
  insert_rows(1, 900, 777u);
  const std::vector<Value> params{Value::vector(std::vector<float>{0.5f, -1, 2, 0.25f, 1, 0, -0.5f, 1}),
                                  Value::integer(1), Value::timestamp(kNow)};
  const char* const conditions[] = {
      "id > 350 AND (expires_at IS NULL OR expires_at > $3)",
      "(expires_at IS NULL OR expires_at > $3) AND id <> 17 AND id < 800",
      "(id < 200 OR expires_at > $3)",
      "id BETWEEN 100 AND 600 AND (expires_at IS NULL OR expires_at > $3)",
      "id NOT BETWEEN 300 AND 500 AND kind = 'note' AND (expires_at IS NULL OR expires_at > $3)",
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::string sql = fmt::format(
        "SELECT id, score, created_at, embedding <=> $1 FROM atoms WHERE region_id = $2 AND {} AND embedding <=> $1 "
        "IS NOT NULL ORDER BY embedding <=> $1 LIMIT 300",
        condition);
    // Keeps the rows the hits read.
    ASSERT_EQ(run_statement(sql, params, 4, true, uint64_t{1} << 40).error, "");
    const uint64_t read_ahead_before = ann_hits_read_ahead();
    const Outcome ahead = run_statement(sql, params, 4, true, uint64_t{1} << 40);
    const uint64_t read_ahead = ann_hits_read_ahead() - read_ahead_before;
    Outcome in_turn;
    {
      NoHitsAhead off;
      in_turn = run_statement(sql, params, 4, true, uint64_t{1} << 40);
    }
    const Outcome rows = run_statement(sql, params, 4, false, uint64_t{1} << 40);
    ASSERT_EQ(ahead.error, "");
    EXPECT_TRUE(ahead.filled);
    EXPECT_GT(read_ahead, kAnnHitsAheadChunk);
    EXPECT_GT(ahead.rejected, 0u);
    expect_read_ahead_as_in_turn(ahead, in_turn, rows);
  }
}

// Rows written before a column was added lack its cell: the one walk
// leaves them to the whole decode, which gives the column's DEFAULT, and a
// NULL cell is read as NULL, as the rows road reads both.
TEST_F(AnnTopKColumnsTest, RowsThatPredateAColumnReadAsTheRowsRoadReadsThem) {
  insert_rows(1, 150, 31u);
  ASSERT_EQ(run(*conn_, "ALTER TABLE atoms ADD COLUMN weight REAL DEFAULT 2.5"), "ok");
  insert_rows(151, 150, 32u);
  ASSERT_EQ(run(*conn_, "UPDATE atoms SET weight = NULL WHERE id % 7 = 0"), "ok");
  const std::string sql =
      "SELECT id, weight, score, embedding <=> $1 FROM atoms WHERE region_id = $3 AND embedding <=> $1 IS NOT NULL "
      "AND (expires_at IS NULL OR expires_at > $2) ORDER BY embedding <=> $1 LIMIT 200";
  const std::vector<Value> params{Value::vector(std::vector<float>{1, 0.5f, -1, 2, 0, 0.25f, 1, -0.5f}),
                                  Value::timestamp(kNow), Value::integer(1)};
  ASSERT_EQ(run_statement(sql, params, 4, false, uint64_t{1} << 40).error, "");
  const Outcome rows = run_statement(sql, params, 4, false, uint64_t{1} << 40);
  const Outcome flat = run_statement(sql, params, 4, true, uint64_t{1} << 40);
  Outcome three;
  {
    ThreeWalks off;
    three = run_statement(sql, params, 4, true, uint64_t{1} << 40);
  }
  ASSERT_EQ(rows.error, "");
  EXPECT_TRUE(flat.filled);
  EXPECT_EQ(flat.cells, rows.cells);
  EXPECT_EQ(three.cells, rows.cells);
  EXPECT_EQ(flat.charged, rows.charged);
  EXPECT_NE(std::find(rows.cells.begin(), rows.cells.end(), "NULL"), rows.cells.end());
  EXPECT_NE(std::find(rows.cells.begin(), rows.cells.end(), cell(Value::real(2.5))), rows.cells.end());
}

// Statements the buffer does not fit answer with their rows: an item that is
// not a bare column or the distance, another number of items, the exact
// road of a table without an index.
// Ties on the distance under each metric: rows orthogonal to the query
// (an inner-product distance of -0.0 beside rows at +0.0 under l2), rows
// repeating one vector, rows equal to the query. The flat buffer's rows
// come in the statement's own (distance, id) order.
TEST_F(AnnTopKColumnsTest, TiedDistancesKeepTheStatementOrder) {
  std::mt19937 rng(31u);
  for (const char* metric : {"inner", "l2", "cosine"}) {
    SCOPED_TRACE(metric);
    const std::string table = fmt::format("tied_{}", metric);
    ASSERT_EQ(run(*conn_, fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, "
                                      "score REAL, embedding VECTOR(8))",
                                      table)),
              "ok");
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX {0}_ann ON {0} USING ann (embedding) WITH (metric = '{1}', "
                                      "filters = 'region_id')",
                                      table, metric)),
              "ok");
    const std::vector<float> query{1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t id = 1; id <= 400; ++id) {
      std::vector<float> v(kDim, 0.0f);
      switch (rng() % 4) {
        case 0: v = query; break;                                             // distance 0 (or -1 by inner)
        case 1: v[1 + rng() % 7] = float(1 + rng() % 3); break;               // orthogonal to the query
        case 2: v = {0.5f, -0.25f, 1, 0, 2, 0, 0, 0.75f}; break;              // one repeated vector
        default:
          for (float& x : v) x = float(int(rng() % 17) - 8) / 4.0f;
          v[0] = 0.25f;
      }
      ASSERT_EQ(run_params(*conn_, fmt::format("INSERT INTO {} VALUES ($1, $2, $3, $4)", table),
                           {Value::integer(id), Value::integer(1 + id % 2), Value::real(float(id % 5)),
                            Value::vector(v)}),
                "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    const std::string op = metric == std::string_view("inner") ? "<#>" : metric == std::string_view("l2") ? "<->" : "<=>";
    for (const char* limit : {"LIMIT 7", "LIMIT 150", "LIMIT 390", "LIMIT 1000", "LIMIT 60 OFFSET 101"}) {
      SCOPED_TRACE(limit);
      const std::string sql = fmt::format("SELECT id, score, embedding {0} $1 FROM {1} WHERE region_id = $2 AND "
                                          "embedding {0} $1 IS NOT NULL ORDER BY embedding {0} $1 {2}",
                                          op, table, limit);
      const std::vector<Value> params{Value::vector(query), Value::integer(1)};
      ASSERT_EQ(run_statement(sql, params, 3, false, uint64_t{1} << 40).error, "");
      const Outcome rows = run_statement(sql, params, 3, false, uint64_t{1} << 40);
      const Outcome flat = run_statement(sql, params, 3, true, uint64_t{1} << 40);
      ASSERT_EQ(rows.error, "");
      ASSERT_EQ(flat.error, "");
      EXPECT_TRUE(flat.filled);
      EXPECT_GT(rows.cells.size(), 0u);
      EXPECT_EQ(flat.cells, rows.cells);
      EXPECT_EQ(flat.charged, rows.charged);
    }
  }
}

TEST_F(AnnTopKColumnsTest, StatementsThatDoNotFitKeepTheirRows) {
  insert_rows(1, 120, 5u);
  ASSERT_EQ(run(*conn_, "CREATE TABLE plain(id INTEGER PRIMARY KEY, score REAL, embedding VECTOR(8))"), "ok");
  ASSERT_EQ(run(*conn_, "INSERT INTO plain SELECT id, score, embedding FROM atoms"), "ok");
  const std::vector<Value> params{Value::vector(std::vector<float>{1, 0.5f, -1, 2, 0, 0.25f, 1, -0.5f})};
  const char* statements[] = {
      "SELECT id, score + 1, created_at, embedding <=> $1 FROM atoms WHERE embedding <=> $1 IS NOT NULL "
      "ORDER BY embedding <=> $1 LIMIT 30",
      "SELECT id, score, embedding <=> $1 FROM atoms WHERE embedding <=> $1 IS NOT NULL ORDER BY embedding <=> $1 "
      "LIMIT 30",
      "SELECT id, score, id, embedding <=> $1 FROM plain WHERE embedding <=> $1 IS NOT NULL ORDER BY embedding <=> $1 "
      "LIMIT 30",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    ASSERT_EQ(run_statement(sql, params, 4, false, uint64_t{1} << 40).error, "");
    const Outcome rows = run_statement(sql, params, 4, false, uint64_t{1} << 40);
    const Outcome flat = run_statement(sql, params, 4, true, uint64_t{1} << 40);
    ASSERT_EQ(rows.error, "");
    EXPECT_FALSE(flat.filled);
    EXPECT_EQ(flat.cells, rows.cells);
    EXPECT_EQ(flat.charged, rows.charged);
  }
}

// Rows of another region appended after the build are the tail's too, and
// the tail judges a row's attribute terms first: a query on region 1 walks
// none of region 2's appended rows, and answers as it did before them.
TEST_F(AnnTopKColumnsTest, TailRowsOfOtherAttributesCostOneTestEach) {
  insert_rows(1, 400, 515u);
  const std::string sql =
      "SELECT id, score, created_at, embedding <=> $1 FROM atoms WHERE region_id = $2 AND embedding <=> $1 IS NOT "
      "NULL AND (expires_at IS NULL OR expires_at > $3) ORDER BY embedding <=> $1 LIMIT 20";
  std::vector<float> q(kDim, 0.25f);
  const std::vector<Value> params{Value::vector(q), Value::integer(1), Value::timestamp(kNow)};
  ASSERT_EQ(run_statement(sql, params, 4, true, uint64_t{1} << 40).error, "");
  const Outcome before = run_statement(sql, params, 4, true, uint64_t{1} << 40);
  ASSERT_EQ(before.error, "");
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  for (int64_t id = 401; id <= 480; ++id) {
    std::vector<float> v(kDim, float(id % 7) / 4.0f);
    const std::vector<Value> row{Value::integer(id), Value::integer(2), Value::text("fact"), Value::real(0.5f),
                                 Value::timestamp(kNow), Value(), Value::text("other region"), Value::vector(v)};
    ASSERT_EQ(run_params(*conn_, "INSERT INTO atoms VALUES ($1, $2, $3, $4, $5, $6, $7, $8)", row), "ok");
  }
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  const Outcome after = run_statement(sql, params, 4, true, uint64_t{1} << 40);
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_EQ(after.hit_walks, before.hit_walks);
  EXPECT_EQ(after.tail_whole, 0u);
}

}  // namespace
}  // namespace dz::sql::testing
