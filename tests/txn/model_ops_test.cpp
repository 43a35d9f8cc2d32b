// Seeded random transactions with every write operation (inserts, deletes
// on both paths, batch puts, range modification, nested savepoints with
// rollbacks) against one ordered map per table. After every commit the
// integrity check must find nothing; now and then backups and compacted
// copies must open equal to the model and check clean.
#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "base/le.hpp"
#include "fixture.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::txn::test {
namespace {

using State = std::map<std::string, Rows>;

std::vector<uint8_t> random_value(ChaCha12Rng& rng) {
  static const size_t kSizes[] = {0, 1, 1920, 1921, 8092, 8093, 16185};
  size_t len = rng.next_below(10) == 0 ? kSizes[rng.next_below(std::size(kSizes))] : rng.next_below(160);
  return pattern(len, rng.next_u64());
}

void expect_clean(TxnManager& mgr, const State& model, const std::string& where) {
  auto report = mgr.integrity_check();
  ASSERT_TRUE(report.has_value()) << where << ": " << report.error().display();
  ASSERT_TRUE(report->findings.empty()) << where << ": " << report->findings.front().display();
  FileCheck check = check_file(mgr);
  ASSERT_TRUE(check.problems.empty()) << where << ": " << check.problems.front();
  ASSERT_EQ(check.tables, model) << where;
}

void expect_copies(Db& db, const State& model, SyncMode mode, int c) {
  for (int which = 0; which < 2; ++which) {
    ImageIo target;
    auto r = which == 0 ? db.mgr->write_backup_copy(target) : db.mgr->write_compacted_copy(target);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto copy = Db::open(target.image(), mode);
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    expect_clean(*copy->mgr, model, (which == 0 ? "backup after commit " : "compaction after commit ") +
                                        std::to_string(c));
  }
}

void random_op(WriteTxn& w, State& next, ChaCha12Rng& rng, const std::string& t) {
  Rows& rows = next[t];
  const uint64_t kind = rng.next_below(100);
  if (kind < 30) {
    uint64_t k = rng.next_below(2000);
    std::vector<uint8_t> v = random_value(rng);
    ASSERT_TRUE(w.table_insert(t, be64(k), v).has_value());
    rows[be64(k)] = v;
  } else if (kind < 40) {
    uint64_t start = rows.empty() ? 0 : 1 + load_be64(rows.rbegin()->first.data());
    for (uint64_t k = start; k < start + 1 + rng.next_below(120); ++k) {
      std::vector<uint8_t> v = random_value(rng);
      ASSERT_TRUE(w.table_insert(t, be64(k), v).has_value());
      rows[be64(k)] = v;
    }
  } else if (kind < 60) {
    // Deletes: single keys, and ascending runs that stay in one leaf.
    uint64_t k = rng.next_below(2100);
    uint64_t run = rng.next_below(3) == 0 ? 1 + rng.next_below(80) : 1;
    for (uint64_t j = k; j < k + run; ++j) {
      auto r = w.table_delete(t, be64(j));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(*r, rows.erase(be64(j)) == 1) << j;
    }
  } else if (kind < 75) {
    // A batch in any order, with repeats and absent keys.
    std::vector<KvPair> batch;
    const size_t n = 1 + rng.next_below(60);
    for (size_t i = 0; i < n; ++i) batch.emplace_back(be64(rng.next_below(2100)), random_value(rng));
    if (rng.next_below(2) == 0) {
      std::sort(batch.begin(), batch.end(),
                [](const KvPair& a, const KvPair& b) { return KeyLess()(a.first, b.first); });
    }
    auto r = w.table_put_batch(t, batch);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(*r, batch.size());
    for (const KvPair& p : batch) {
      auto it = rows.find(p.first);
      if (it != rows.end()) it->second = p.second;
    }
  } else {
    // Rewrite values from a start key: in place (same length) or queued.
    const uint64_t from = rng.next_below(2000);
    const uint64_t stop_after = rng.next_below(200);
    const uint8_t delta = static_cast<uint8_t>(1 + rng.next_below(200));
    KvPairVec pending;
    uint64_t seen = 0;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> queued;
    auto visitor = [&](ByteView key, std::span<uint8_t> v) -> Result<ModifyDecision, StorageError> {
      if (seen++ == stop_after) return ModifyDecision::Stop;
      const uint64_t k = load_be64(key.data());
      if (k % 3 == 0) return ModifyDecision::Keep;
      if (k % 3 == 1 || v.empty()) {
        for (uint8_t& b : v) b = static_cast<uint8_t>(b + delta);
        return ModifyDecision::Changed;
      }
      std::vector<uint8_t> longer(v.begin(), v.end());
      longer.push_back(delta);
      pending.push(Bytes(key.begin(), key.end()), longer);
      return ModifyDecision::Keep;
    };
    auto r = w.table_modify_range_compiled(t, be64(from), pending, visitor);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    uint64_t visited = 0;
    for (auto it = rows.lower_bound(be64(from)); it != rows.end() && visited++ < stop_after; ++it) {
      const uint64_t k = load_be64(it->first.data());
      if (k % 3 == 0) continue;
      if (k % 3 == 1 || it->second.empty()) {
        for (uint8_t& b : it->second) b = static_cast<uint8_t>(b + delta);
      } else {
        it->second.push_back(delta);
      }
    }
  }
}

void run_model(uint64_t seed, SyncMode mode, int commits) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + std::to_string(static_cast<int>(mode)));
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
  Db db = Db::create(mode, 64);
  State model;
  const std::string names[] = {"alpha", "beta", "gamma"};
  for (int c = 1; c <= commits; ++c) {
    State next = model;
    WriteTxn w = db.write();
    std::vector<std::pair<Savepoint, State>> savepoints;
    const int ops = 1 + static_cast<int>(rng.next_below(25));
    for (int op = 0; op < ops; ++op) {
      const std::string& t = names[rng.next_below(std::size(names))];
      if (!next.contains(t)) {
        ASSERT_TRUE(w.create_table(t).has_value());
        next[t];
        continue;
      }
      const uint64_t pick = rng.next_below(100);
      if (pick < 8 && savepoints.size() < 4) {
        savepoints.emplace_back(w.savepoint().value(), next);
      } else if (pick < 14 && !savepoints.empty()) {
        const size_t level = rng.next_below(savepoints.size());
        ASSERT_TRUE(w.rollback_to_savepoint(std::move(savepoints[level].first)).has_value());
        next = std::move(savepoints[level].second);
        savepoints.resize(level);
      } else {
        random_op(w, next, rng, t);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    auto r = std::move(w).commit();
    ASSERT_TRUE(r.has_value()) << "commit " << c << ": " << r.error().display();
    model = std::move(next);
    expect_clean(*db.mgr, model, "commit " + std::to_string(c));
    if (::testing::Test::HasFatalFailure()) return;
    if (c % 25 == 0) expect_copies(db, model, mode, c);
    if (c % 40 == 0) {
      db.reopen(mode);
      expect_clean(*db.mgr, model, "reopen after commit " + std::to_string(c));
    }
  }
}

TEST(ModelOps, RandomTransactionsFull) {
  for (uint64_t seed : {0xD15Cull, 11ull}) run_model(seed, SyncMode::Full, 100);
}
TEST(ModelOps, RandomTransactionsOff) { run_model(0xF00Dull, SyncMode::Off, 100); }
TEST(ModelOps, RandomTransactionsNormal) { run_model(0x5EEDull, SyncMode::Normal, 100); }

}  // namespace
}  // namespace dz::txn::test
