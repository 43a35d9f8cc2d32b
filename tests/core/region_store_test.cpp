#include "core/region_store.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0x1111222233334444ull;

class RegionStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }
  fs::path store_path() const { return dir_ / "db.vantrel-regions"; }
  RegionStore open(bool create = true) {
    auto s = RegionStore::open(store_path(), kFileId, key_, create);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  ScratchDir dir_;
  Key32 key_ = filled_key(9);
};

TEST_F(RegionStoreTest, FillGrowForgetAndReuse) {
  auto s = open();
  EXPECT_EQ(fs::file_size(store_path()), 66'560u);
  for (uint64_t region = 1; region <= 64; ++region) {
    auto r = s.store_key(region, wrapped_for(region));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, region - 1);
    EXPECT_EQ(r->second, 1u);
  }
  auto grown = s.store_key(65, wrapped_for(65));
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->first, 64u);
  EXPECT_EQ(fs::file_size(store_path()), 132'096u);
  EXPECT_EQ(s.slot_count(), 128u);
  auto bytes = read_all(store_path());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "SNGR");
  auto h = pick_valid_header(key_, kRegionStoreMagic, kFileId, std::span(bytes).first(512),
                             std::span(bytes).subspan(512, 512));
  EXPECT_EQ(h->generation, 2u);
  EXPECT_EQ(h->slot_count, 128u);

  // Another region id changes nothing.
  EXPECT_EQ(s.tombstone_slot(3, 99, 1).error().display(), "region key store is corrupt: slot 3 holds region 4 not 99");
  EXPECT_EQ(read_all(store_path()), bytes);
  ASSERT_TRUE(s.tombstone_slot(3, 4, 1));
  const auto after_forget = read_all(store_path());
  ASSERT_TRUE(s.tombstone_slot(3, 4, 1));  // forgetting twice writes nothing
  EXPECT_EQ(read_all(store_path()), after_forget);
  auto reused = s.store_key(66, wrapped_for(66));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->first, 3u);
  EXPECT_EQ(reused->second, 3u);

  auto live = s.list_live();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 65u);
  EXPECT_EQ((*live)[3], (LiveRegionSlot{66, 3, 3}));
  ASSERT_TRUE(s.tombstone_slot(10, 11, 1));
  live = s.list_live();
  EXPECT_EQ(live->size(), 64u);
  EXPECT_EQ((*live)[10].slot, 11u);

  std::vector<uint32_t> slots = {3, 10, 200};
  auto read = RegionStore::read_slots_readonly(store_path(), kFileId, key_, slots);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0]->owner, 66u);
  EXPECT_EQ((*read)[1]->state, SlotState::Tombstone);
  EXPECT_EQ((*read)[2].error().display(), "region key store is corrupt: slot 200 out of bounds");
}

TEST_F(RegionStoreTest, OpenRefusals) {
  auto missing = RegionStore::open(store_path(), kFileId, key_, false);
  EXPECT_EQ(missing.error().display(), "I/O error: region key store '" + store_path().string() + "' is missing");
  { auto s = open(); }
  auto foreign = RegionStore::open(store_path(), kFileId ^ 1, key_, false);
  EXPECT_EQ(foreign.error().display(), "region key store is corrupt: no valid header copy (wrong key or corrupt store)");
  auto wrong_key = RegionStore::read_slots_readonly(store_path(), kFileId, filled_key(1), std::vector<uint32_t>{0});
  EXPECT_EQ(wrong_key.error().display(), "region key store is corrupt: no valid header copy (wrong key or corrupt store)");
}

// A failed live write cleans its slot: the slot ends as a tombstone and the
// next key takes it at a later generation.
TEST_F(RegionStoreTest, FailedWriteCleansTheTakenSlot) {
  auto s = open();
  // Counted operations of a store: write (1), sync (2) of the live record.
  arm_file_fault(FaultAction::FailWithEio, 1);
  auto r = s.store_key(7, wrapped_for(7));
  disarm_file_fault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), storage::StorageErrorKind::Io);
  std::vector<uint32_t> zero = {0};
  auto rec = s.read_slots(zero);
  EXPECT_EQ((*rec)[0]->state, SlotState::Tombstone);
  EXPECT_EQ((*rec)[0]->generation, 1u);
  auto again = s.store_key(7, wrapped_for(7));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<uint32_t, uint64_t>{0, 2}));
}

// Bytes a torn growth left after the published slots do not shift the
// slots of the next growth.
TEST_F(RegionStoreTest, GrowthAfterATornAppend) {
  auto s = open();
  for (uint64_t region = 1; region <= 64; ++region) ASSERT_TRUE(s.store_key(region, wrapped_for(region)));
  auto torn = read_all(store_path());
  torn.resize(torn.size() + 700, 0x5A);
  write_all_bytes(store_path(), torn);
  auto grown = s.store_key(65, wrapped_for(65));
  ASSERT_TRUE(grown) << grown.error().display();
  EXPECT_EQ(grown->first, 64u);
  auto reopened = RegionStore::open(store_path(), kFileId, key_, false);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->slot_count(), 128u);
  EXPECT_EQ(reopened->list_live()->size(), 65u);
}

// A fixed sequence of region-key writes (with a growth) and erasures; each
// counted write, truncate and sync fails in turn. The store must reopen
// with every slot as before or after the failed step, or erased.
std::vector<SlotRecord> all_slots(RegionStore& s) {
  std::vector<uint32_t> slots(s.slot_count());
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  std::vector<SlotRecord> out;
  auto read = s.read_slots(slots);
  for (auto& r : *read) out.push_back(*r);
  return out;
}

bool run_step(RegionStore& s, int k) {
  if (k < 70) return s.store_key(1000 + k, wrapped_for(k)).has_value();
  const uint32_t slot = static_cast<uint32_t>(k - 70) * 3;
  return s.tombstone_slot(slot, 1000 + slot, 1).has_value();
}

TEST_F(RegionStoreTest, FailedOperationsLeaveAConsistentStore) {
  constexpr int kSteps = 80;
  for (uint64_t n = 1;; ++n) {
    ScratchDir dir, shadow_dir;
    const fs::path path = dir / "r", shadow_path = shadow_dir / "r";
    auto s = RegionStore::open(path, kFileId, key_, true);
    ASSERT_TRUE(s);
    arm_file_fault(FaultAction::FailWithEio, n);
    int k = 0;
    while (k < kSteps && run_step(*s, k)) ++k;
    const bool reached = file_fault_reached();
    disarm_file_fault();
    if (!reached) break;

    auto shadow = RegionStore::open(shadow_path, kFileId, key_, true);
    for (int i = 0; i < k; ++i) ASSERT_TRUE(run_step(*shadow, i));
    const auto pre = all_slots(*shadow);
    if (k < kSteps) {
      ASSERT_TRUE(run_step(*shadow, k));
    }
    const auto post = all_slots(*shadow);

    auto reopened = RegionStore::open(path, kFileId, key_, false);
    ASSERT_TRUE(reopened) << "fault at " << n << ": " << reopened.error().display();
    const auto got = all_slots(*reopened);
    ASSERT_TRUE(got.size() == pre.size() || got.size() == post.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const bool is_pre = i < pre.size() && got[i] == pre[i];
      const bool is_post = i < post.size() && got[i] == post[i];
      const bool erased = got[i].state != SlotState::Live && got[i].generation >= (i < pre.size() ? pre[i].generation : 0);
      ASSERT_TRUE(is_pre || is_post || erased) << "fault at " << n << " step " << k << " slot " << i;
    }
  }
}

}  // namespace
}  // namespace dz::core
