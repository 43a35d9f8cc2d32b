// The full-text roads through a connection: the ranked top-k, phrase and
// primary-key roads give the columns, rows and bit-identical scores of the
// general road (every fast road switched off) on random weighted documents,
// the phrase and tie rules on hand-made rows, and the read budget.
#include <cstdlib>
#include <string>
#include <bit>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/connection/read_budget.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::testing {
namespace {

// Every full-text road off while it lives.
class GeneralRoadOnly {
 public:
  GeneralRoadOnly() { set(false); }
  ~GeneralRoadOnly() { set(true); }

 private:
  static void set(bool on) {
    SelectRoadSwitches& s = select_road_switches();
    for (auto* road : {&s.fts_keys, &s.fts_phrase, &s.fts_rank_topk}) road->store(on);
  }
};

// Columns and rows (the ids and scores these statements give), REAL values
// by their bits.
std::string outcome(Connection& c, const std::string& sql) {
  auto r = c.query(sql, {});
  if (!r) return "error: " + r.error().display();
  std::string out = fmt::format("{}", fmt::join(r->columns, ","));
  for (const Row& row : r->rows) {
    out += "\n";
    for (const Value& v : row) {
      if (v.is(ValueKind::Real)) {
        out += fmt::format("{:016x}", std::bit_cast<uint64_t>(v.as_real()));
      } else if (v.is(ValueKind::Integer)) {
        out += std::to_string(v.as_integer());
      } else {
        out += v.is_null() ? "NULL" : "?";
      }
      out += "|";
    }
  }
  return out;
}

// A TSVECTOR written "fat:1A,5 cat:2": lexeme, positions, optional weight
// letter after each position.
Value tsvector(const std::string& text) {
  fts::TsVectorBuilder b;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const size_t colon = word.find(':');
    std::istringstream positions(word.substr(colon + 1));
    for (std::string p; std::getline(positions, p, ',');) {
      const char last = p.back();
      const uint8_t weight = last >= 'A' && last <= 'D' ? static_cast<uint8_t>('D' - last) : 0;
      EXPECT_TRUE(b.add_position(word.substr(0, colon), static_cast<uint16_t>(std::stoi(p)), weight));
    }
  }
  const std::vector<uint8_t> bytes = fts::encode_tsvector(std::move(b));
  return Value::tsvector(bytes);
}

std::vector<int64_t> ids(Connection& c, const std::string& sql) {
  auto r = c.query(sql, {});
  EXPECT_TRUE(r) << sql << ": " << r.error().display();
  std::vector<int64_t> out;
  if (r) {
    for (const Row& row : r->rows) out.push_back(row[0].as_integer());
  }
  return out;
}

class FtsRoads : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE t (id INTEGER PRIMARY KEY, doc TSVECTOR)"), "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX t_doc ON t USING fts (doc)"), "ok");
  }
  void TearDown() override {
    conn_.reset();
    ConnectionTest::TearDown();
  }
  void insert(int64_t id, const std::string& doc) {
    ASSERT_EQ(run_params(*conn_, "INSERT INTO t VALUES ($1, $2)", {Value::integer(id), tsvector(doc)}), "ok") << doc;
  }
  // The same statement on the fast roads and on the general one.
  void expect_both_roads(const std::string& sql, const std::string& what = "") {
    const std::string fast = outcome(*conn_, sql);
    GeneralRoadOnly general;
    EXPECT_EQ(fast, outcome(*conn_, sql)) << sql << what;
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(FtsRoads, PhrasesStandAtTheirDistanceOnBothRoads) {
  insert(1, "fat:3 cat:4");
  insert(2, "fat:3 cat:5");
  insert(3, "fat:1A,5 cat:2");
  insert(4, "cat:1 fat:2");
  const std::string q = "SELECT id FROM t WHERE doc @@ to_tsquery('simple', 'fat <-> cat')";
  EXPECT_EQ(ids(*conn_, q), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ids(*conn_, q + " ORDER BY id DESC LIMIT 1"), (std::vector<int64_t>{3}));
  EXPECT_EQ(ids(*conn_, "SELECT id FROM t WHERE doc @@ to_tsquery('simple', 'fat <2> cat')"), (std::vector<int64_t>{2}));
  {
    GeneralRoadOnly general;
    EXPECT_EQ(ids(*conn_, q), (std::vector<int64_t>{1, 3}));
  }
  for (const char* query : {"fat <-> cat", "fat <2> cat", "cat <-> fat", "fat <-> cat <-> fat", "fat & cat"}) {
    expect_both_roads(fmt::format("SELECT id FROM t WHERE doc @@ to_tsquery('simple', '{}') ORDER BY id DESC", query));
  }
}

TEST_F(FtsRoads, RankedTiesGoToTheSmallerIdAndOffsetZeroChangesNothing) {
  // Rows 2, 4, 6 score alike (fat:A), 1 and 3 lower, 5 highest.
  insert(1, "fat:1 cat:2");
  insert(2, "fat:1A cat:2");
  insert(3, "fat:1 cat:2");
  insert(4, "fat:1A cat:2");
  insert(5, "fat:1A,3A cat:2A");
  insert(6, "fat:1A cat:2");
  insert(7, "fat:1A");
  const std::string head =
      "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat & cat')) AS score FROM t "
      "WHERE doc @@ to_tsquery('simple', 'fat & cat') ORDER BY score";
  EXPECT_EQ(ids(*conn_, head + " DESC LIMIT 3"), (std::vector<int64_t>{5, 2, 4}));
  EXPECT_EQ(ids(*conn_, head + " DESC LIMIT 10"), (std::vector<int64_t>{5, 2, 4, 6, 1, 3}));
  EXPECT_EQ(ids(*conn_, head + " ASC LIMIT 3"), (std::vector<int64_t>{1, 3, 2}));
  // OFFSET 0 sends the statement down the general road: the same ids, ties
  // at the cut included, and the same score bits.
  for (const char* tail : {" DESC LIMIT 1", " DESC LIMIT 2", " DESC LIMIT 3", " DESC LIMIT 4", " LIMIT 1", " LIMIT 4",
                           " LIMIT 5", " DESC LIMIT 100"}) {
    const std::string ranked = outcome(*conn_, head + tail);
    EXPECT_EQ(ranked, outcome(*conn_, head + tail + " OFFSET 0")) << tail;
    GeneralRoadOnly general;
    EXPECT_EQ(ranked, outcome(*conn_, head + tail)) << tail;
  }
}

TEST_F(FtsRoads, FastRoadsEqualTheGeneralRoadOnRandomDocuments) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  const char* words[] = {"fat", "cat", "rat", "sat", "mat"};
  const char* weights[] = {"", "A", "B", "C", "D"};
  for (int64_t id = 1; id <= 250; ++id) {
    if (rng() % 12 == 0) {
      ASSERT_EQ(run(*conn_, fmt::format("INSERT INTO t VALUES ({}, NULL)", id * 2 - 100)), "ok");
      continue;
    }
    std::string doc;
    for (size_t n = 1 + rng() % 7; n > 0; --n) {
      doc += fmt::format("{}{}:{}{} ", doc.empty() ? "" : " ", words[rng() % std::size(words)], 1 + rng() % 10,
                         weights[rng() % std::size(weights)]);
    }
    insert(id * 2 - 100, doc);
  }
  auto word = [&] { return std::string(words[rng() % std::size(words)]); };
  for (int i = 0; i < 150; ++i) {
    std::string conj = word();
    for (size_t n = rng() % 3; n > 0; --n) conj += " & " + word();
    std::string phrase = word();
    for (size_t n = 1 + rng() % 2; n > 0; --n) phrase += (rng() % 2 ? " <-> " : fmt::format(" <{}> ", 1 + rng() % 3)) + word();
    const std::string rank_query = rng() % 3 ? conj : conj.substr(0, conj.find(' '));
    const std::string limit = fmt::format(" LIMIT {}", 1 + rng() % 15);
    const std::string dir = rng() % 3 ? " DESC" : "";
    const std::string statements[] = {
        fmt::format("SELECT id, ts_rank(doc, to_tsquery('simple', '{}')) FROM t WHERE doc @@ to_tsquery('simple', '{}') "
                    "ORDER BY 2{}{}",
                    rank_query, conj, dir, limit),
        fmt::format("SELECT ts_rank(doc, to_tsquery('simple', '{0}')) AS r, id FROM t WHERE doc @@ to_tsquery('simple', "
                    "'{0}') ORDER BY ts_rank(doc, to_tsquery('simple', '{0}')){1}{2}",
                    conj, dir, limit),
        fmt::format("SELECT id FROM t WHERE doc @@ to_tsquery('simple', '{}') ORDER BY id{}{}", phrase, dir,
                    rng() % 2 ? limit : ""),
        fmt::format("SELECT id AS k FROM t WHERE doc @@ to_tsquery('simple', '{}'){}", phrase,
                    rng() % 2 ? " LIMIT 3 OFFSET 2" : ""),
        fmt::format("SELECT id FROM t WHERE doc @@ to_tsquery('simple', '{}') ORDER BY id{}", conj, dir),
    };
    for (const std::string& sql : statements) expect_both_roads(sql, fmt::format(" seed {}", seed));
  }
}

TEST_F(FtsRoads, ABudgetBelowOnePostingStopsTheRankedRoad) {
  insert(1, "fat:1,2,3 cat:4");
  auto budget = std::make_shared<txn::ReadBudget>();
  budget->remaining = 5;
  budget->per_value_limit = 1 << 20;
  ReadBudgetScope scope(budget);
  auto r = conn_->query(
      "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat') ORDER BY 2 "
      "DESC LIMIT 1",
      {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("storage error: read materialization budget exceeded: "))
      << r.error().display();
}

TEST_F(FtsRoads, TheRoadsReadNoTableRow) {
  // Each stored row is larger than a value may be under this budget; each
  // posting (a few words) is not. The general road reads the rows and
  // fails, the roads from the postings answer.
  insert(1, "fat:1A,5 cat:2 rat:3 sat:4 mat:6");
  insert(2, "fat:3 cat:4 rat:7 sat:8 mat:9");
  const std::string statements[] = {
      "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat & cat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat & cat') "
      "ORDER BY 2 DESC LIMIT 1",
      "SELECT id FROM t WHERE doc @@ to_tsquery('simple', 'fat <-> cat')",
      "SELECT id FROM t WHERE doc @@ to_tsquery('simple', 'fat & cat') ORDER BY id DESC",
  };
  auto budget = std::make_shared<txn::ReadBudget>();
  budget->remaining = 1 << 20;
  budget->per_value_limit = 16;
  ReadBudgetScope scope(budget);
  for (const std::string& sql : statements) {
    auto fast = conn_->query(sql, {});
    EXPECT_TRUE(fast) << sql << ": " << fast.error().display();
    GeneralRoadOnly general;
    auto slow = conn_->query(sql, {});
    ASSERT_FALSE(slow) << sql;
    EXPECT_TRUE(slow.error().display().starts_with("storage error: read materialization budget exceeded: "))
        << slow.error().display();
  }
}

}  // namespace
}  // namespace dz::sql::testing
