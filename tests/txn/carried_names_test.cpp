// The table resolutions a commit carries to the next snapshots: after
// every commit, each table resolves exactly as a database reopened over the
// same image resolves it (nothing cached), a table read before a write
// that changed it is not looked up in the catalog again, and a snapshot open
// across the commit still resolves as before it. Tables created,
// dropped or renamed, transactions rolled back and reopens mix in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "txn/catalog_lookups.hpp"

namespace dz::txn::test {
namespace {

std::string describe(const Result<TableDescriptor, StorageError>& d) {
  if (!d) return d.error().display();
  return std::to_string(d->root_page) + "/" + std::to_string(d->depth) + "/" + std::to_string(d->entry_count) + "/" +
         std::to_string(d->second_field);
}

std::vector<std::string> resolve_all(TxnManager& mgr, const std::vector<std::string>& names) {
  ReadTxn snap = mgr.begin_read();
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back(name + " " + describe(snap.resolve_table(name)));
  return out;
}

TEST(CarriedNames, EachCommitLeavesResolutionsAsAColdLookupFindsThem) {
  const uint64_t seed = std::getenv("DZ_SEED") ? std::stoull(std::getenv("DZ_SEED")) : 20261217u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::mt19937_64 held_rng(seed + 1);
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("t" + std::to_string(i));
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    for (const std::string& name : names) ASSERT_TRUE(w.create_table(name).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::vector<uint64_t> next_key(names.size(), 0);
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Resolve every table first, so that the commit has resolutions to carry.
    const std::vector<std::string> warm = resolve_all(*db.mgr, names);
    // A snapshot of the old root kept open across the commit (the map is
    // then shared and must not change under it) or none (it may be carried
    // in place).
    std::optional<ReadTxn> held;
    if (held_rng() % 2 == 0) held.emplace(db.mgr->begin_read());
    WriteTxn w = db.write();
    for (size_t t = 0; t < names.size(); ++t) {
      switch (rng() % 4) {
        case 0: {  // grows, often past a split of the root
          const uint64_t rows = 1 + rng() % 300;
          for (uint64_t i = 0; i < rows; ++i, ++next_key[t])
            ASSERT_TRUE(w.table_insert(names[t], be64(next_key[t]), pattern(40 + rng() % 200, next_key[t])).has_value());
          break;
        }
        case 1: {  // shrinks
          const uint64_t rows = rng() % 200;
          for (uint64_t i = 0; i < rows && next_key[t] > 0; ++i)
            ASSERT_TRUE(w.table_delete(names[t], be64(rng() % next_key[t])).has_value());
          break;
        }
        case 2:  // read only
          ASSERT_TRUE(w.table_get(names[t], be64(0)).has_value());
          break;
        default:  // untouched
          break;
      }
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
    const uint64_t lookups = catalog_lookups();
    const std::vector<std::string> carried = resolve_all(*db.mgr, names);
    EXPECT_EQ(catalog_lookups(), lookups) << "a table resolved before the commit was looked up again";
    Db cold = Db::open(db.io->image()).value();
    EXPECT_EQ(carried, resolve_all(*cold.mgr, names));
    if (held) {
      std::vector<std::string> old;
      for (const std::string& name : names) old.push_back(name + " " + describe(held->resolve_table(name)));
      EXPECT_EQ(old, warm) << "a snapshot open across the commit saw the new descriptors";
    }
  }
}

// Grows and shrinks the live tables at random (rows past a root split
// often), or leaves them alone.
void write_rows(WriteTxn& w, std::mt19937_64& rng, const std::vector<std::string>& live,
                std::map<std::string, uint64_t>& next_key) {
  for (const std::string& name : live) {
    uint64_t& next = next_key[name];
    switch (rng() % 3) {
      case 0: {
        const uint64_t rows = 1 + rng() % 300;
        for (uint64_t i = 0; i < rows; ++i, ++next)
          ASSERT_TRUE(w.table_insert(name, be64(next), pattern(40 + rng() % 200, next)).has_value());
        break;
      }
      case 1: {
        const uint64_t rows = rng() % 200;
        for (uint64_t i = 0; i < rows && next > 0; ++i) ASSERT_TRUE(w.table_delete(name, be64(rng() % next)).has_value());
        break;
      }
      default:
        break;
    }
  }
}

TEST(CarriedNames, CreateDropRenameRollbackAndReopenResolveAsAColdLookup) {
  const uint64_t seed = std::getenv("DZ_SEED") ? std::stoull(std::getenv("DZ_SEED")) : 20261218u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool;
  for (int i = 0; i < 10; ++i) pool.push_back("t" + std::to_string(i));
  std::vector<std::string> live(pool.begin(), pool.begin() + 5);
  std::map<std::string, uint64_t> next_key;
  Db db = Db::create();
  {
    WriteTxn w = db.write();
    for (const std::string& name : live) ASSERT_TRUE(w.create_table(name).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step % 37 == 36) db.reopen();
    // Every name, live or not, resolved (or refused) before the commit.
    resolve_all(*db.mgr, pool);
    WriteTxn w = db.write();
    write_rows(w, rng, live, next_key);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> after = live;
    std::vector<std::string> dead;
    for (const std::string& name : pool)
      if (std::find(live.begin(), live.end(), name) == live.end()) dead.push_back(name);
    const uint64_t change = rng() % 8;
    if (change == 0 && !dead.empty()) {
      const std::string& name = dead[rng() % dead.size()];
      ASSERT_TRUE(w.create_table(name).has_value());
      next_key[name] = 0;
      after.push_back(name);
    } else if (change == 1 && after.size() > 1) {
      const size_t at = rng() % after.size();
      ASSERT_TRUE(w.drop_table(after[at]).has_value());
      after.erase(after.begin() + at);
    } else if (change == 2 && !dead.empty()) {
      const size_t at = rng() % after.size();
      const std::string& to = dead[rng() % dead.size()];
      ASSERT_TRUE(w.rename_table(after[at], to).has_value());
      next_key[to] = next_key[after[at]];
      after[at] = to;
    }
    const bool catalog_changed = after != live;
    if (rng() % 6 == 0) {
      // Rolled back: nothing of it may show.
      const std::vector<std::string> before = resolve_all(*db.mgr, pool);
      { WriteTxn dropped = std::move(w); }
      EXPECT_EQ(resolve_all(*db.mgr, pool), before);
      continue;
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
    live = after;
    if (!catalog_changed) {
      const uint64_t lookups = catalog_lookups();
      resolve_all(*db.mgr, live);
      EXPECT_EQ(catalog_lookups(), lookups) << "a table resolved before the commit was looked up again";
    }
    Db cold = Db::open(db.io->image()).value();
    EXPECT_EQ(resolve_all(*db.mgr, pool), resolve_all(*cold.mgr, pool));
  }
}

}  // namespace
}  // namespace dz::txn::test
