// Reading many slots at once must give every slot exactly what reading it
// alone gives: the same record, or the same error (a damaged copy, a slot
// out of range, a file cut short under an open store), whatever the order,
// repeats and spread of the request; and it must read in runs, not slot by
// slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "core/slot_copies.hpp"
#include "core/store_io.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0x0DD5;

std::string shown(const SlotResult& r) {
  if (!r) return "error: " + r.error().display();
  return std::to_string(static_cast<uint32_t>(r->state)) + "/" + std::to_string(r->owner) + "/" +
         std::to_string(r->generation) + "/" + std::to_string(r->wrapped_key[0]);
}

// A store of `live` live keys (some erased again), grown past one growth.
AtomStore filled_store(const fs::path& path, const Key32& mac, uint32_t live, std::mt19937_64& rng) {
  auto s = AtomStore::open(path, kFileId, mac, true);
  EXPECT_TRUE(s);
  auto slots = s->reserve_slots(live);
  EXPECT_TRUE(slots);
  std::vector<AtomStore::LiveItem> items;
  for (uint32_t i = 0; i < live; ++i) items.push_back({(*slots)[i], 500 + i, wrapped_for(500 + i)});
  auto gens = s->write_live_batch(items);
  EXPECT_TRUE(gens);
  std::vector<KeyBinding> erase;
  for (uint32_t i = 0; i < live; ++i)
    if (rng() % 4 == 0) erase.push_back({static_cast<int64_t>(500 + i), (*slots)[i], static_cast<int64_t>((*gens)[i])});
  EXPECT_TRUE(s->tombstone_batch(erase));
  return std::move(*s);
}

// Flips one byte of one copy (or of both) of a few slots.
void damage(const fs::path& path, uint32_t slot_count, std::mt19937_64& rng) {
  auto bytes = read_all(path);
  for (int n = rng() % 6; n-- > 0;) {
    const uint32_t slot = rng() % slot_count;
    const int which = rng() % 3;
    for (uint8_t copy : {uint8_t{0}, uint8_t{1}})
      if (which == 2 || which == copy) bytes[slot_copy_offset(slot, copy) + rng() % 92] ^= 0x40;
  }
  write_all_bytes(path, bytes);
}

// Requests mixing whole runs, scattered slots, repeats and slots past the end.
std::vector<uint32_t> request(uint32_t slot_count, std::mt19937_64& rng) {
  std::vector<uint32_t> out;
  switch (rng() % 3) {
    case 0:
      for (uint32_t i = 0; i < slot_count; ++i) out.push_back(i);
      break;
    case 1:
      for (uint32_t i = 0; i < slot_count; i += 1 + rng() % 40) out.push_back(i);
      break;
    default:
      for (int i = 0; i < 200; ++i) out.push_back(rng() % (slot_count + 20));
  }
  if (rng() % 2) std::shuffle(out.begin(), out.end(), rng);
  for (int i = 0; i < 5 && !out.empty(); ++i) out.push_back(out[rng() % out.size()]);
  return out;
}

TEST(AtomStoreRead, ManySlotsReadAsEachAlone) {
  std::mt19937_64 rng(4242);
  const Key32 mac = filled_key(9);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const fs::path path = dir / "db.vantrel-atomkeys";
    AtomStore s = filled_store(path, mac, 1 + rng() % 1500, rng);
    damage(path, s.slot_count(), rng);
    if (round % 3 == 2) {
      // Cut short under the open store, mid-slot or mid-copy.
      const uint64_t length = store_file_length(s.slot_count()) - 1 - rng() % (kStoreSlotSize * 40);
      ASSERT_TRUE(set_length_synced(path, length));
    }
    const std::vector<uint32_t> slots = request(s.slot_count(), rng);
    auto f = open_regular(path, false);
    ASSERT_TRUE(f);
    auto count = AtomStore::read_header(*f, kFileId, mac);
    ASSERT_TRUE(count);

    auto batch = s.read_slots(slots);
    auto readonly = AtomStore::read_slots_readonly(path, kFileId, mac, slots);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(readonly);
    ASSERT_EQ(batch->size(), slots.size());
    ASSERT_EQ(readonly->size(), slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      SCOPED_TRACE("slot " + std::to_string(slots[i]));
      const std::string alone = shown(record_of(s.read_slot(*f, slots[i])));
      EXPECT_EQ(shown((*batch)[i]), alone);
      // The read-only view knows only the slots the file's length and header hold.
      EXPECT_EQ(shown((*readonly)[i]), slots[i] < *count ? alone
                                                         : "error: region key store is corrupt: atom slot " +
                                                               std::to_string(slots[i]) + " out of bounds");
    }
  }
}

// A whole store file read in pieces side by side gives its bytes as one
// read would: lengths on and off the piece boundaries, none, one byte.
TEST(StoreFileRead, WholeFileReadsAsItsBytes) {
  std::mt19937_64 rng(0x5703E);
  ScratchDir dir;
  const fs::path path = dir / "store";
  for (size_t length : {size_t{0}, size_t{1}, size_t{4096}, size_t{1} << 20, (size_t{1} << 20) + 1,
                        (size_t{5} << 20) - 7}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    write_all_bytes(path, bytes);
    auto read = read_store_file(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes.begin(), bytes.end()));
  }
  EXPECT_FALSE(read_store_file(dir / "missing"));
}

// A sound store read whole (its runs every slot of a mebibyte, chosen
// where they lie) also checks one tag per slot.
TEST(AtomStoreRead, EverySlotTakesOneReadPerMebibyte) {
  std::mt19937_64 rng(77);
  ScratchDir dir;
  const fs::path path = dir / "db.vantrel-atomkeys";
  AtomStore s = filled_store(path, filled_key(4), 2000, rng);
  std::vector<uint32_t> all(s.slot_count());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const uint64_t before = store_partial_reads();
  const uint64_t tags_before = slot_copy_tags_checked();
  auto read = s.read_slots(all);
  ASSERT_TRUE(read);
  EXPECT_EQ(store_partial_reads() - before, (s.slot_count() + 1023) / 1024);
  EXPECT_EQ(slot_copy_tags_checked() - tags_before, s.slot_count());
  for (const auto& r : *read) EXPECT_TRUE(r);
}

}  // namespace
}  // namespace dz::core
