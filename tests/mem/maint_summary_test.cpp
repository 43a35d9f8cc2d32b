// Summary pages: paging by kind, the time range and liveness rules, stored
// value decoding, and a seeded differential against SQLite's GROUP BY over
// plaintext and encrypted twins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sqlite3.h>

#include <cmath>
#include <random>

#include "mem/maint/summary_page.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 2000 * kDay;

std::string render_page(const Result<SummaryPage, MemoryError>& page) {
  if (!page) return "error: " + page.error().display();
  std::string out = "total=" + std::to_string(page->total);
  for (const auto& e : page->kinds) out += " " + e.kind + ":" + std::to_string(e.count);
  if (page->next_after_kind) out += " next=" + *page->next_after_kind;
  return out;
}

class SummaryTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    set_clock_for_testing([] { return kNow; });
  }
  std::string page(const std::string& region, uint64_t limit, std::optional<std::string> after = std::nullopt,
                   int64_t since = 0) {
    return render_page(summarize(*engine_, region, SummaryRequest{std::move(after), since, limit}));
  }
};

TEST_F(SummaryTest, PagesWalkTheKindsInByteOrder) {
  for (bool encrypted : {false, true}) {
    const std::string r = encrypted ? "sealed" : "plain";
    make_region(r, encrypted);
    store(r, {{.kind = "c"}, {.kind = "a"}, {.kind = "b"}, {.kind = "a"}});
    EXPECT_EQ(page(r, 2), "total=4 a:2 b:1 next=b") << r;
    EXPECT_EQ(page(r, 2, "b"), "total=4 c:1") << r;
    EXPECT_EQ(page(r, 3), "total=4 a:2 b:1 c:1") << r;
    EXPECT_EQ(page(r, 1, "a"), "total=4 b:1 next=b") << r;
    EXPECT_EQ(page(r, 4096, "c"), "total=4") << r;
    EXPECT_EQ(page(r, 0), "error: summary limit must be in 1..=4096, got 0");
    EXPECT_EQ(page(r, 4097), "error: summary limit must be in 1..=4096, got 4097");
  }
  make_region("case", false);
  store("case", {{.kind = "alpha"}, {.kind = "abc"}, {.kind = "Zeta"}, {.kind = "ab"}});
  EXPECT_EQ(page("Case", 10), "total=4 Zeta:1 ab:1 abc:1 alpha:1");
  EXPECT_EQ(page("nowhere", 10), "error: region 'nowhere' not found (call create_region first)");
  trip();
  EXPECT_EQ(page("case", 10), "error: the operation was cancelled");
}

TEST_F(SummaryTest, RangeAndLivenessEdges) {
  for (bool encrypted : {false, true}) {
    const std::string r = encrypted ? "sealed" : "plain";
    const std::string table = encrypted ? "memory_atoms_d8_cosine_enc" : "memory_atoms_d8_cosine";
    make_region(r, encrypted);
    const int64_t since = 100 * kDay;
    auto ids = store(r, {{.kind = "k", .score = 2, .confidence = 0.5, .created_at = since},      // not after since
                         {.kind = "k", .score = 4, .confidence = 0.25, .created_at = since + 1},
                         {.kind = "k", .score = 9, .created_at = since + 5, .expires_at = kNow},  // expired now
                         {.kind = "k", .score = 1, .confidence = 0, .created_at = since + 9, .immutable = true},
                         {.kind = "k", .score = 3, .created_at = since + 7, .expires_at = kNow + 1}});
    ASSERT_EQ(run("UPDATE " + table + " SET score = NULL WHERE id = " + std::to_string(ids[4])), "ok");
    auto got = summarize(*engine_, r, SummaryRequest{std::nullopt, since, 10});
    ASSERT_TRUE(got) << outcome(got);
    ASSERT_EQ(got->kinds.size(), 1u);
    const SummaryEntry& e = got->kinds[0];
    EXPECT_EQ(got->total, 3u);
    EXPECT_EQ(e.count, 3u);
    EXPECT_EQ(e.earliest, since + 1);
    EXPECT_EQ(e.latest, since + 9);
    EXPECT_EQ(e.avg_importance, static_cast<float>((4.0 + 1.0 + 0.0) / 3));  // NULL counts 0
    EXPECT_EQ(e.avg_confidence, static_cast<float>((0.25 + 0.0 + 1.0) / 3));
  }
}

TEST_F(SummaryTest, StoredValuesDecodeOnlyForRowsThatCount) {
  make_region("p", false);
  auto ids = store("p", {{.kind = "a"}, {.kind = "b"}, {.kind = "z"}});
  ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine SET score = 1e300 WHERE id = " + std::to_string(ids[2])), "ok");
  // A one-kind page holds two accumulators: "z" arrives when "a" and "b"
  // fill them and lies beyond both, so it is never examined.
  EXPECT_EQ(page("p", 1), "total=3 a:1 next=a");
  EXPECT_EQ(page("p", 1, "a").rfind("error: stored number is outside the finite f32 range: 1000000", 0), 0u);
  ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine SET score = 7 WHERE id = " + std::to_string(ids[2])), "ok");
  EXPECT_EQ(page("p", 3), "total=3 a:1 b:1 z:1");
}

TEST_F(SummaryTest, ErasedSealedAtomsAreNotCounted) {
  make_region("s", true);
  auto ids = store("s", {{.kind = "a"}, {.kind = "a"}, {.kind = "b"}});
  auto row = conn()->query("SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " +
                               std::to_string(ids[2]),
                           {}).value();
  core::KeyBinding b{ids[2], static_cast<uint32_t>(row.rows[0][0].as_integer()), row.rows[0][1].as_integer()};
  {
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, std::span(&b, 1)));
  }
  EXPECT_EQ(page("s", 10), "total=2 a:2");
}

// SQLite's per-kind aggregate of the same rows.
struct OracleRow {
  std::string kind;
  int64_t count, earliest, latest;
  double avg_score, avg_confidence;
};

std::vector<OracleRow> sqlite_oracle(const std::vector<std::tuple<std::string, int64_t, std::optional<double>, double>>& rows) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t (kind TEXT, created_at INTEGER, score REAL, confidence REAL)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  for (const auto& [kind, created, score, confidence] : rows) {
    sqlite3_bind_text(insert, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, created);
    if (score) {
      sqlite3_bind_double(insert, 3, *score);
    } else {
      sqlite3_bind_null(insert, 3);
    }
    sqlite3_bind_double(insert, 4, confidence);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  // BINARY collation: byte order, as the pages use.
  sqlite3_prepare_v2(db,
                     "SELECT kind, COUNT(*), MIN(created_at), MAX(created_at), AVG(COALESCE(score, 0)), "
                     "AVG(COALESCE(confidence, 0)) FROM t GROUP BY kind ORDER BY kind",
                     -1, &select, nullptr);
  std::vector<OracleRow> out;
  while (sqlite3_step(select) == SQLITE_ROW) {
    out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), sqlite3_column_int64(select, 1),
                   sqlite3_column_int64(select, 2), sqlite3_column_int64(select, 3), sqlite3_column_double(select, 4),
                   sqlite3_column_double(select, 5)});
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return out;
}

TEST_F(SummaryTest, FullWalkMatchesSqliteGroupByOnPlainAndSealedTwins) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  make_region("p", false);
  make_region("s", true);
  const char* kinds[] = {"a", "ab", "B", "b", "note", "Note", "z\xC3\xA9", "", "fact", "fact2"};
  const int64_t since = 500 * kDay;
  std::vector<AtomSpec> specs;
  std::vector<bool> null_score;
  for (int i = 0; i < 700; ++i) {
    AtomSpec s;
    s.kind = kinds[rng() % std::size(kinds)];
    s.text = "t" + std::to_string(rng() % 50);
    s.score = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 37.0f;
    s.confidence = static_cast<float>(rng() % 1001) / 1000.0f;
    s.created_at = since - 3 + static_cast<int64_t>(rng() % 40);  // duplicates and both sides of since
    if (rng() % 5 == 0) s.expires_at = kNow - 2 + static_cast<int64_t>(rng() % 4);
    specs.push_back(s);
    null_score.push_back(rng() % 7 == 0);
  }
  auto pids = store("p", specs);
  auto sids = store("s", specs);
  std::vector<std::tuple<std::string, int64_t, std::optional<double>, double>> live;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (null_score[i]) {
      ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine SET score = NULL WHERE id = " + std::to_string(pids[i])), "ok");
      ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine_enc SET score = NULL WHERE id = " + std::to_string(sids[i])), "ok");
    }
    const AtomSpec& s = specs[i];
    if (*s.created_at <= since || (s.expires_at && *s.expires_at <= kNow)) continue;
    live.emplace_back(s.kind, *s.created_at, null_score[i] ? std::nullopt : std::optional<double>(s.score),
                      static_cast<double>(s.confidence));
  }
  const std::vector<OracleRow> oracle = sqlite_oracle(live);

  for (const std::string region : {"p", "s"}) {
    const uint64_t limit = 1 + rng() % 4;
    SCOPED_TRACE(region + " limit " + std::to_string(limit));
    std::vector<SummaryEntry> walked;
    std::optional<std::string> after;
    for (int pages = 0; pages < 20; ++pages) {
      auto got = summarize(*engine_, region, SummaryRequest{after, since, limit});
      ASSERT_TRUE(got) << outcome(got);
      EXPECT_EQ(got->total, live.size());
      ASSERT_LE(got->kinds.size(), limit);
      walked.insert(walked.end(), got->kinds.begin(), got->kinds.end());
      if (!got->next_after_kind) break;
      EXPECT_EQ(*got->next_after_kind, got->kinds.back().kind);
      after = got->next_after_kind;
    }
    ASSERT_EQ(walked.size(), oracle.size());
    for (size_t i = 0; i < oracle.size(); ++i) {
      EXPECT_EQ(walked[i].kind, oracle[i].kind);
      EXPECT_EQ(walked[i].count, static_cast<uint64_t>(oracle[i].count));
      EXPECT_EQ(walked[i].earliest, oracle[i].earliest);
      EXPECT_EQ(walked[i].latest, oracle[i].latest);
      EXPECT_NEAR(walked[i].avg_importance, oracle[i].avg_score, 1e-5 * (1 + std::fabs(oracle[i].avg_score)));
      EXPECT_NEAR(walked[i].avg_confidence, oracle[i].avg_confidence, 1e-6);
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
