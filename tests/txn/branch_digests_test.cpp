// A commit takes the digests of a branch copy's unchanged children from
// what the writer kept of the branch it copied. Those digests must always
// be the ones a full recomputation from the frames gives (through splits,
// merges, rollbacks, savepoints, failed commits and reopening), and a
// small commit must not look its clean siblings up one by one again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "base/le.hpp"
#include "fixture.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {
namespace {

// Keys of 128 bytes: branches of some sixty children, so a few thousand
// rows make a tree of three levels.
std::vector<uint8_t> wide_key(uint64_t k) {
  std::vector<uint8_t> key = be64(k);
  key.resize(128, static_cast<uint8_t>(k));
  return key;
}

// One-row commits into a table whose root has hundreds of children: once
// the writer has digested the root, no commit loads a sibling's digest,
// also when the transaction changed hands (moved, as the SQL layer holds
// it) between its writes and its commit.
class SmallCommits : public ::testing::TestWithParam<bool> {};

TEST_P(SmallCommits, LoadNoCleanSiblingDigest) {
  const bool moved = GetParam();
  Db db = Db::create(SyncMode::Full, 64);
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 0; k < 20000; ++k) ASSERT_TRUE(w.table_insert("t", be64(2 * k), pattern(100, k)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::mt19937_64 rng(61);
  auto one_row_commit = [&] {
    WriteTxn w = db.write();
    const uint64_t k = rng() % 40000;
    switch (rng() % 3) {
      case 0:  // an update, or an insert between two keys
        ASSERT_TRUE(w.table_insert("t", be64(k), pattern(60 + rng() % 80, rng())).has_value());
        break;
      case 1:
        ASSERT_TRUE(w.table_delete("t", be64(k)).has_value());
        break;
      default:  // a leaf filled past its page: a split adds a child to the root
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(w.table_insert("t", be64(k + i), pattern(150, rng())).has_value());
        break;
    }
    if (moved) {
      WriteTxn held(std::move(w));
      ASSERT_TRUE(std::move(held).commit().has_value());
    } else {
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
  };
  // The most digests one of `commits` commits loaded.
  auto most_loads = [&](int commits) {
    uint64_t most = 0;
    for (int i = 0; i < commits; ++i) {
      const uint64_t before = merkle_clean_digest_loads();
      one_row_commit();
      most = std::max(most, merkle_clean_digest_loads() - before);
    }
    return most;
  };
  // After a reopen nothing is kept: the first commit loads the digests of
  // the root's other children (the leaves), the next ones only that of
  // the untouched main tree's root.
  db.reopen();
  EXPECT_GT(most_loads(1), 250u);
  EXPECT_LE(most_loads(60), 1u);
  FileCheck check = check_file(*db.mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
}

INSTANTIATE_TEST_SUITE_P(BranchDigests, SmallCommits, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Moved" : "Direct"; });

// Random transactions over two tables of three levels with the kept
// digests in play, checked after every commit against the digests
// recomputed from the frames and, at the end, the rows against a map.
TEST(BranchDigests, RandomCommitsKeepEveryDigestTrue) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261217u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Db db = Db::create(SyncMode::Full, 16);
  using Model = std::map<std::pair<int, uint64_t>, std::vector<uint8_t>>;
  Model model;
  const char* names[] = {"t", "u"};
  {
    WriteTxn w = db.write();
    for (int t = 0; t < 2; ++t) {
      ASSERT_TRUE(w.create_table(names[t]).has_value());
      for (uint64_t k = 0; k < 3000; k += 1 + t) {
        std::vector<uint8_t> value = pattern(20 + k % 50, k);
        ASSERT_TRUE(w.table_insert(names[t], wide_key(k), value).has_value());
        model[{t, k}] = std::move(value);
      }
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  // Changes `model` as it changes `w`; a long run of deletes empties leaves
  // (merges), a run of inserts splits them; now and then a value in an
  // overflow chain.
  auto random_ops = [&](WriteTxn& w, Model& m) {
    const int ops = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < ops; ++i) {
      const int t = static_cast<int>(rng() % 2);
      const uint64_t k = rng() % 3600;
      const int run = rng() % 8 == 0 ? 60 : 1;
      const bool erase = rng() % 3 == 0;
      for (int j = 0; j < run; ++j) {
        if (erase) {
          ASSERT_TRUE(w.table_delete(names[t], wide_key(k + j)).has_value());
          m.erase({t, k + j});
        } else {
          const size_t len = rng() % 40 == 0 ? 9000 : 10 + rng() % 120;
          std::vector<uint8_t> value = pattern(len, rng());
          ASSERT_TRUE(w.table_insert(names[t], wide_key(k + j), value).has_value());
          m[{t, k + j}] = std::move(value);
        }
      }
    }
  };
  std::optional<ReadTxn> held;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) {
      held.reset();
      db.reopen();
      continue;
    }
    WriteTxn w = db.write();
    Model next = model;
    random_ops(w, next);
    if (HasFatalFailure()) return;
    if (kind == 1) continue;  // rolled back: dropped uncommitted
    if (kind == 2) {
      // Changes undone to a savepoint, then others.
      auto sp = w.savepoint();
      ASSERT_TRUE(sp.has_value());
      Model undone = next;
      random_ops(w, undone);
      ASSERT_TRUE(w.rollback_to_savepoint(*sp).has_value());
      random_ops(w, next);
    }
    if (kind == 3) {
      // A commit whose frame writes fail: nothing of it may be kept.
      db.io->fail_once_after(2 + rng() % 4);
      if (!std::move(w).commit().has_value()) continue;
    } else {
      ASSERT_TRUE(std::move(w).commit().has_value());
    }
    model = std::move(next);
    if (rng() % 3 == 0) {
      held.reset();
      if (rng() % 2 == 0) held.emplace(db.mgr->begin_read());
    }
    const CommitRecord rec = db.mgr->commit_record();
    EXPECT_FALSE(digest_is_zero(rec.merkle_root));
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  }
  held.reset();
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  Model stored;
  for (int t = 0; t < 2; ++t) {
    for (const auto& [key, value] : check.tables[names[t]]) stored[{t, load_be64(key.data())}] = value;
  }
  EXPECT_TRUE(stored == model);
}

}  // namespace
}  // namespace dz::txn::test
