#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chacha.hpp"
#include "base/le.hpp"
#include "fixture.hpp"

namespace dz::txn::test {
namespace {

// Every row written in round r carries r; a snapshot must see one round.
std::vector<uint8_t> row(uint64_t round, uint64_t key) {
  std::vector<uint8_t> v = pattern(40 + key % 60, key);
  store_u64(v.data(), round);
  return v;
}

TEST(Concurrency, ReadersSeeWholeCommitsWhileTheWriterReusesPages) {
  Db db = Db::create(SyncMode::Normal, 128);
  constexpr uint64_t kRows = 400;
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 0; k < kRows; ++k) ASSERT_TRUE(w.table_insert("t", be64(k), row(0, k)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> snapshots{0};
  std::atomic<int> failures{0};
  auto reader = [&](uint64_t seed) {
    ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
    while (!done.load()) {
      ReadTxn snap = db.mgr->begin_read();
      std::optional<uint64_t> round;
      for (int i = 0; i < 30; ++i) {
        uint64_t k = rng.next_below(kRows);
        auto v = snap.table_get("t", be64(k));
        if (!v || !v->has_value()) {
          ++failures;
          break;
        }
        uint64_t r = load_u64((*v)->data());
        if (!round) round = r;
        if (r != *round || **v != row(r, k)) ++failures;
      }
      ++snapshots;
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t i = 0; i < 3; ++i) readers.emplace_back(reader, i + 1);
  for (uint64_t round = 1; round <= 150; ++round) {
    WriteTxn w = db.write();
    for (uint64_t k = 0; k < kRows; ++k) ASSERT_TRUE(w.table_insert("t", be64(k), row(round, k)).has_value());
    auto r = std::move(w).commit();
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(snapshots.load(), 0u);
  FileCheck check = check_file(*db.mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
}

}  // namespace
}  // namespace dz::txn::test
