// What the manager says of a table's last change: whenever it names a
// generation, the table held then exactly what it holds now (checked
// against a model of every table at every commit), and a table the commit
// did not write keeps the generation it had, so that a reader of one commit
// can tell a later one left it alone. Both with the catalog rewritten at
// each commit and with roots kept in the commit record alone (sync off).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "txn/table_changes.hpp"

namespace dz::txn::test {
namespace {

using Table = std::map<std::vector<uint8_t>, std::vector<uint8_t>>;
using Tables = std::map<std::string, Table>;

void run_history(SyncMode mode, uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("t" + std::to_string(i));
  Db db = Db::create(mode);
  {
    WriteTxn w = db.write();
    for (const std::string& name : names) ASSERT_TRUE(w.create_table(name).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::map<uint64_t, Tables> at;  // the model at each generation
  Tables now;
  for (const std::string& name : names) now[name];
  at[db.mgr->generation()] = now;
  int spare = 0;
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint64_t before = db.mgr->generation();
    std::map<std::string, std::optional<uint64_t>> known_before;
    for (const std::string& name : names) known_before[name] = unchanged_since(*db.mgr, name, before);
    WriteTxn w = db.write();
    bool catalog = false;
    std::map<std::string, bool> written_to;
    for (const std::string& name : names) {
      Table& t = now[name];
      const uint64_t op = rng() % 6;
      written_to[name] = op < 2;
      switch (op) {
        case 0: {  // grows, sometimes past a split of the root
          const uint64_t rows = 1 + rng() % 120;
          for (uint64_t i = 0; i < rows; ++i) {
            const auto key = be64(rng() % 2000);
            const auto value = pattern(20 + rng() % 150, rng());
            ASSERT_TRUE(w.table_insert(name, key, value).has_value());
            t[key] = value;
          }
          break;
        }
        case 1: {  // deletes, present keys or not
          for (uint64_t i = 0, n = rng() % 40; i < n; ++i) {
            const auto key = be64(rng() % 2000);
            ASSERT_TRUE(w.table_delete(name, key).has_value());
            t.erase(key);
          }
          break;
        }
        case 2:  // read only
          ASSERT_TRUE(w.table_get(name, be64(rng() % 2000)).has_value());
          break;
        default:  // untouched
          break;
      }
    }
    if (rng() % 25 == 0) {  // a table comes and goes
      const std::string extra = "spare" + std::to_string(spare++);
      ASSERT_TRUE(w.create_table(extra).has_value());
      ASSERT_TRUE(w.drop_table(extra).has_value());
      catalog = true;
    }
    const Tables written = now;
    ASSERT_TRUE(std::move(w).commit().has_value());
    const uint64_t g = db.mgr->generation();
    at[g] = written;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::optional<uint64_t> since = unchanged_since(*db.mgr, name, g);
      ASSERT_TRUE(since.has_value());
      ASSERT_LE(*since, g);
      ASSERT_TRUE(at.contains(*since));
      EXPECT_EQ(at[*since].at(name), now.at(name)) << "named generation " << *since << " of " << g;
      // A table the commit did not write keeps what was known of it.
      if (!catalog && !written_to[name]) EXPECT_EQ(since, known_before[name]);
    }
    // Only the newest commit is answered.
    if (g != before) EXPECT_FALSE(unchanged_since(*db.mgr, names[0], before).has_value());
  }
}

TEST(UnchangedSince, NamesACommitThatHeldTheSameContent) { run_history(SyncMode::Full, 20261217u); }

TEST(UnchangedSince, HoldsWhenRootsLiveInTheCommitRecord) { run_history(SyncMode::Off, 7u); }

// A table that no commit since the open touched is known unchanged; one
// written is known from the commit that wrote it; a reopen forgets.
TEST(UnchangedSince, UntouchedTablesKeepTheirGeneration) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("a").has_value());
    ASSERT_TRUE(w.create_table("b").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const uint64_t created = db.mgr->generation();
  for (int i = 0; i < 3; ++i) {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert("a", be64(i), pattern(30, i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
    const uint64_t g = db.mgr->generation();
    EXPECT_EQ(unchanged_since(*db.mgr, "a", g), g);
    EXPECT_EQ(unchanged_since(*db.mgr, "b", g), created);
  }
}

// Watches read each table's note with no lock while a writer commits on
// another thread. Every answer is checked against the writes each commit
// made (recorded once the commit returned): a table named unchanged since a
// generation was written by no commit after it up to the one asked about,
// so a commit that returned before the question is never missed. Readers
// keep their watches across the whole run, and now and then a commit
// creates and drops a table, which raises every table's answer at once.
TEST(UnchangedSince, WatchesAgreeWithTheWritesUnderConcurrentCommits) {
  constexpr int kTables = 4;
  constexpr int kCommits = 300;
  constexpr int kReaders = 3;
  std::vector<std::string> names;
  for (int i = 0; i < kTables; ++i) names.push_back("t" + std::to_string(i));
  Db db = Db::create(SyncMode::Off);
  {
    WriteTxn w = db.write();
    for (const std::string& name : names) ASSERT_TRUE(w.create_table(name).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  // writes[g][t]: how many commits up to generation g wrote table t, known
  // for g once its commit returned.
  struct Answer {
    int table;
    uint64_t since;
    uint64_t asked_at;
  };
  std::map<uint64_t, std::vector<int>> writes;
  writes[db.mgr->generation()] = std::vector<int>(kTables, 0);
  std::atomic<bool> done{false};
  std::vector<std::vector<Answer>> answers(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(91 + r);
      std::vector<TableChangeWatch> watches(kTables);
      while (!done.load()) {
        const int t = static_cast<int>(rng() % kTables);
        const uint64_t g = db.mgr->generation();
        if (auto since = unchanged_since(*db.mgr, watches[t], names[t], g)) answers[r].push_back({t, *since, g});
      }
    });
  }
  std::mt19937_64 rng(20261218u);
  std::vector<int> count(kTables, 0);
  bool committed_all = true;
  for (int c = 0; c < kCommits && committed_all; ++c) {
    WriteTxn w = db.write();
    for (int t = 0; t < kTables; ++t) {
      if (rng() % 3 != 0) continue;
      committed_all &= w.table_insert(names[t], be64(c), pattern(40, c * kTables + t)).has_value();
      ++count[t];
    }
    if (rng() % 20 == 0) {
      const std::string spare = "spare" + std::to_string(c);
      committed_all &= w.create_table(spare).has_value() && w.drop_table(spare).has_value();
    }
    committed_all &= std::move(w).commit().has_value();
    writes[db.mgr->generation()] = count;
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(committed_all);
  size_t checked = 0;
  for (const std::vector<Answer>& list : answers) {
    for (const Answer& a : list) {
      // A commit in flight notes its tables before it publishes: an answer
      // past the generation asked about reads as "changed", never wrong.
      if (a.since > a.asked_at) continue;
      ASSERT_TRUE(writes.contains(a.since) && writes.contains(a.asked_at));
      ASSERT_EQ(writes[a.since][a.table], writes[a.asked_at][a.table])
          << names[a.table] << " named unchanged since " << a.since << " at " << a.asked_at;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// A watch kept across a reopen (a new manager) and across a rollback
// answers as a fresh question would.
TEST(UnchangedSince, AWatchFollowsAReopenAndIgnoresARollback) {
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("a").has_value());
    ASSERT_TRUE(w.create_table("b").has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  TableChangeWatch watch;
  auto write_a = [&](int i) {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert("a", be64(i), pattern(30, i)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  };
  write_a(1);
  uint64_t g = db.mgr->generation();
  EXPECT_EQ(unchanged_since(*db.mgr, watch, "a", g), g);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert("a", be64(2), pattern(30, 2)).has_value());
  }  // dropped uncommitted
  EXPECT_EQ(unchanged_since(*db.mgr, watch, "a", g), g);
  db.reopen();
  g = db.mgr->generation();
  EXPECT_EQ(unchanged_since(*db.mgr, watch, "a", g), unchanged_since(*db.mgr, "a", g));
  write_a(3);
  g = db.mgr->generation();
  EXPECT_EQ(unchanged_since(*db.mgr, watch, "a", g), g);
  EXPECT_EQ(unchanged_since(*db.mgr, watch, "a", g - 1), std::nullopt);
}

}  // namespace
}  // namespace dz::txn::test
