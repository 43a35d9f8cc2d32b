// Seeded random transactions over several named tables against one ordered
// map per table, with a whole-file check after every commit.
#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "base/le.hpp"
#include "fixture.hpp"

namespace dz::txn::test {
namespace {

using State = std::map<std::string, Rows>;

struct HeldSnapshot {
  ReadTxn snap;
  State expected;
};

std::vector<uint8_t> random_value(ChaCha12Rng& rng) {
  static const size_t kSizes[] = {0, 1, 1919, 1920, 1921, 8091, 8092, 8093, 16185};
  size_t len = rng.next_below(8) == 0 ? kSizes[rng.next_below(std::size(kSizes))]
                                      : rng.next_below(200);
  return pattern(len, rng.next_u64());
}

void check_snapshot(HeldSnapshot& h, ChaCha12Rng& rng) {
  for (const auto& [table, rows] : h.expected) {
    if (rows.empty()) continue;
    auto it = rows.begin();
    std::advance(it, rng.next_below(rows.size()));
    auto v = h.snap.table_get(table, it->first);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    ASSERT_TRUE(v->has_value());
    ASSERT_EQ(**v, it->second);
  }
}

void run_model(uint64_t seed, SyncMode mode, int commits) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(static_cast<int>(mode)));
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
  Db db = Db::create(mode, 64);
  State model;
  std::vector<std::unique_ptr<HeldSnapshot>> held;
  const std::string names[] = {"alpha", "beta", "gamma", "delta"};
  for (int c = 1; c <= commits; ++c) {
    State next = model;
    WriteTxn w = db.write();
    const bool abandon = rng.next_below(10) == 0;
    int ops = 1 + static_cast<int>(rng.next_below(40));
    for (int op = 0; op < ops; ++op) {
      const std::string& t = names[rng.next_below(std::size(names))];
      uint64_t kind = rng.next_below(100);
      if (!next.contains(t)) {
        ASSERT_TRUE(w.create_table(t).has_value());
        next[t];
      } else if (kind < 3) {
        auto r = w.drop_table(t);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        next.erase(t);
      } else if (kind < 5) {
        auto r = w.clear_table(t);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, next[t].size());
        next[t].clear();
      } else if (kind < 20) {
        // An ascending run past the current end.
        uint64_t start = next[t].empty() ? 0 : 1 + load_be64(next[t].rbegin()->first.data());
        for (uint64_t k = start; k < start + 1 + rng.next_below(150); ++k) {
          std::vector<uint8_t> v = random_value(rng);
          ASSERT_TRUE(w.table_insert(t, be64(k), v).has_value());
          next[t][be64(k)] = v;
        }
      } else {
        uint64_t k = rng.next_below(3000);
        std::vector<uint8_t> v = random_value(rng);
        auto r = w.table_insert(t, be64(k), v);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, next[t].contains(be64(k)) ? 0 : 1);
        next[t][be64(k)] = v;
      }
    }
    if (abandon) continue;  // dropped: nothing reaches the file
    auto r = std::move(w).commit();
    ASSERT_TRUE(r.has_value()) << "commit " << c << ": " << r.error().display();
    model = std::move(next);

    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << "commit " << c << ": " << check.problems.front();
    ASSERT_EQ(check.tables, model) << "commit " << c;
    std::vector<std::string> alloc_problems = check_allocator(*db.mgr, check);
    ASSERT_TRUE(alloc_problems.empty()) << "commit " << c << ": " << alloc_problems.front();

    // A snapshot of the new commit resolves every table afresh: names the
    // commit did not write may come from what earlier snapshots resolved.
    {
      HeldSnapshot fresh{db.mgr->begin_read(), model};
      check_snapshot(fresh, rng);
      for (const std::string& t : names) {
        if (!model.contains(t)) EXPECT_FALSE(fresh.snap.resolve_table(t).has_value()) << "commit " << c << ": " << t;
      }
    }

    if (rng.next_below(8) == 0 && held.size() < 3) held.push_back(std::make_unique<HeldSnapshot>(HeldSnapshot{db.mgr->begin_read(), model}));
    for (auto& h : held) check_snapshot(*h, rng);
    if (!held.empty() && rng.next_below(6) == 0) held.erase(held.begin());
    if (c % 50 == 0) {
      held.clear();
      db.reopen(mode);
    }
  }
}

TEST(Model, RandomTransactionsFull) {
  for (uint64_t seed : {0xA11CEull, 1ull, 2ull}) run_model(seed, SyncMode::Full, 150);
}
TEST(Model, RandomTransactionsNormal) {
  for (uint64_t seed : {0xB0Bull, 3ull, 4ull}) run_model(seed, SyncMode::Normal, 150);
}
TEST(Model, RandomTransactionsOff) {
  for (uint64_t seed : {0xC0FFEEull, 5ull, 6ull}) run_model(seed, SyncMode::Off, 150);
}

}  // namespace
}  // namespace dz::txn::test
