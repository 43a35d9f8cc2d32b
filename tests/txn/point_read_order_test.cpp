// Point reads answer by key whatever their order: a read that lands in the
// leaf the previous read of the same tree ended in searches only that leaf,
// so reads in key order, in reverse, at random, alternating between two
// trees, of keys stored, deleted or never stored (between a leaf's first
// and last keys and beyond the tree's ends) all give the oracle's answer,
// in one snapshot and in the next one after a commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fixture.hpp"

namespace dz::txn::test {
namespace {

TEST(PointReadOrder, EveryOrderGivesTheOraclesAnswer) {
  std::mt19937_64 rng(0x9e1);
  SCOPED_TRACE("seed 0x9e1");
  Db db = Db::create(SyncMode::Full, 64);
  std::map<std::string, Rows> oracle;
  const std::vector<std::string> names{"a", "b"};
  {
    WriteTxn w = db.write();
    for (const std::string& name : names) {
      ASSERT_TRUE(w.create_table(name).has_value());
      // Even keys only, so odd keys fall inside leaves without being there.
      for (uint64_t k = 0; k < 6000; k += 2) {
        const std::vector<uint8_t> value = pattern(rng() % 60, rng());
        ASSERT_TRUE(w.table_insert(name, be64(k), value).has_value());
        oracle[name][be64(k)] = value;
      }
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  auto check = [&](const char* order, std::vector<uint64_t> keys) {
    SCOPED_TRACE(order);
    ReadTxn snap = db.mgr->begin_read();
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string& name = names[(i / 3) % 2];
      const std::vector<uint8_t> key = be64(keys[i]);
      auto got = snap.table_get(name, key);
      ASSERT_TRUE(got.has_value()) << keys[i];
      const auto want = oracle[name].find(key);
      ASSERT_EQ(got->has_value(), want != oracle[name].end()) << name << " " << keys[i];
      if (*got) ASSERT_EQ(**got, want->second) << name << " " << keys[i];
    }
  };
  auto orders = [&]() {
    std::vector<uint64_t> up(7000);
    for (uint64_t k = 0; k < up.size(); ++k) up[k] = k;
    std::vector<uint64_t> down(up.rbegin(), up.rend());
    std::vector<uint64_t> shuffled = up;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<uint64_t> sparse;  // ascending with gaps, as the keys of a join probe
    for (uint64_t k = 0; k < 7000; k += 1 + rng() % 40) sparse.push_back(k);
    check("ascending", up);
    check("descending", down);
    check("random", shuffled);
    check("ascending with gaps", sparse);
  };
  orders();
  {
    // Deletes and new keys move leaf bounds; the next snapshot reads them.
    WriteTxn w = db.write();
    for (int n = 0; n < 1500; ++n) {
      const std::string& name = names[rng() % 2];
      const uint64_t k = rng() % 7000;
      if (rng() % 2 == 0) {
        ASSERT_TRUE(w.table_delete(name, be64(k)).has_value());
        oracle[name].erase(be64(k));
      } else {
        const std::vector<uint8_t> value = pattern(rng() % 60, rng());
        ASSERT_TRUE(w.table_insert(name, be64(k), value).has_value());
        oracle[name][be64(k)] = value;
      }
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  orders();
}

}  // namespace
}  // namespace dz::txn::test
