#include "core/atom_store.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/le.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0xABCDEF0123456789ull;

class AtomStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }
  fs::path store_path() const { return dir_ / "db.vantrel-atomkeys"; }
  AtomStore open(bool create = true) {
    auto s = AtomStore::open(store_path(), kFileId, key_, create);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  std::string open_error(bool create = false, uint64_t file_id = kFileId) {
    auto s = AtomStore::open(store_path(), file_id, key_, create);
    return s ? std::string("opened") : s.error().display();
  }
  // Overwrites one 512-byte copy of a slot with the given record.
  void put_copy(uint32_t slot, uint8_t copy, const SlotRecord& r) {
    auto bytes = read_all(store_path());
    auto block = encode_slot_record(key_, r);
    std::memcpy(bytes.data() + slot_copy_offset(slot, copy), block.data(), block.size());
    write_all_bytes(store_path(), bytes);
  }
  SlotRecord record_at(AtomStore& s, uint32_t i) {
    uint32_t one[] = {i};
    auto r = s.read_slots(one);
    EXPECT_TRUE(r && (*r)[0]);
    return *(*r)[0];
  }

  ScratchDir dir_;
  Key32 key_ = filled_key(3);
};

TEST_F(AtomStoreTest, FreshStoreHandsOutSlotsInOrderAndGrowsBy256) {
  auto s = open();
  EXPECT_EQ(fs::file_size(store_path()), 263'168u);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(*s.reserve_slot(), i);
  EXPECT_EQ(*s.reserve_slot(), 256u);
  EXPECT_EQ(fs::file_size(store_path()), 525'312u);
  EXPECT_EQ(s.slot_count(), 512u);
  auto bytes = read_all(store_path());
  for (size_t copy : {0u, 1u}) {
    auto h = header_copy_valid(key_, kAtomStoreMagic, kFileId, std::span(bytes).subspan(512 * copy, 512));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->slot_count, 512u);
    EXPECT_EQ(h->generation, 2u);
  }
  // Magic as the bytes on disk spell it.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "SMTA");
}

TEST_F(AtomStoreTest, LiveWriteTombstoneAndReuse) {
  auto s = open();
  const uint32_t slot = *s.reserve_slot();
  auto gen = s.write_live(slot, 42, wrapped_for(42));
  ASSERT_TRUE(gen) << gen.error().display();
  EXPECT_EQ(*gen, 1u);
  auto r = record_at(s, slot);
  EXPECT_EQ(r.state, SlotState::Live);
  EXPECT_EQ(r.owner, 42u);
  EXPECT_EQ(r.wrapped_key, wrapped_for(42));

  KeyBinding b{42, slot, 1};
  auto erased = s.tombstone_batch(std::span(&b, 1));
  ASSERT_TRUE(erased);
  ASSERT_EQ(erased->size(), 1u);
  EXPECT_EQ((*erased)[0], (SlotErasure{42, 1, slot, 2}));
  // Both copies are tombstones: the key bytes are gone from the file.
  auto bytes = read_all(store_path());
  for (uint8_t copy : {0, 1})
    EXPECT_TRUE(is_valid_tombstone(key_, std::span(bytes).subspan(slot_copy_offset(slot, copy), 512)));
  // Erasing again finds the newer tombstone and writes nothing.
  auto again = s.tombstone_batch(std::span(&b, 1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(read_all(store_path()), bytes);
  // The freed slot is reused first, at the next generation.
  EXPECT_EQ(*s.reserve_slot(), slot);
  EXPECT_EQ(*s.write_live(slot, 43, wrapped_for(43)), 3u);
}

TEST_F(AtomStoreTest, TombstoneRefusals) {
  auto s = open();
  const uint32_t a = *s.reserve_slot(), b = *s.reserve_slot();
  ASSERT_TRUE(s.write_live(a, 10, wrapped_for(10)));
  ASSERT_TRUE(s.write_live(b, 11, wrapped_for(11)));
  const auto before = read_all(store_path());
  struct Case {
    std::vector<KeyBinding> bindings;
    std::string message;
  } cases[] = {
      {{{10, a, 1}, {11, b, 1}, {10, a, 1}}, "region key store is corrupt: duplicate atom slot 0 in tombstone batch"},
      {{{12, 5, 0}}, "region key store is corrupt: forget of atom slot 5 which holds no live key"},
      {{{10, a, 7}}, "region key store is corrupt: atom slot 0 holds atom 10 at gen 1 not 7"},
      {{{10, 999, 1}}, "region key store is corrupt: atom slot 999 out of bounds"},
  };
  for (const auto& c : cases) {
    auto r = s.tombstone_batch(c.bindings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(read_all(store_path()), before);
  }
  // A slot now owned by another atom is skipped and keeps its key.
  KeyBinding other{99, a, 1};
  auto skipped = s.tombstone_batch(std::span(&other, 1));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(record_at(s, a).state, SlotState::Live);
  // Single-slot forms.
  EXPECT_EQ(s.tombstone_slot(a, 99, 1).error().display(), "region key store is corrupt: atom slot 0 holds atom 10 not 99");
  ASSERT_TRUE(s.tombstone_slot(a, 10, 1));
  EXPECT_TRUE(s.tombstone_slot(a, 10, 1));  // already erased
  EXPECT_EQ(s.tombstone_slot(a, 10, 2).error().display(),
            "region key store is corrupt: atom slot 0 is tombstoned at gen 2 before 3");
}

TEST_F(AtomStoreTest, HeaderChoiceTrimAndClamp) {
  { auto s = open(); }
  auto bytes = read_all(store_path());
  // Copy B at a higher generation with a smaller count wins.
  auto hb = encode_store_header(key_, kAtomStoreMagic, kFileId, StoreHeader{100, 4});
  auto ha = encode_store_header(key_, kAtomStoreMagic, kFileId, StoreHeader{256, 3});
  std::memcpy(bytes.data(), ha.data(), 512);
  std::memcpy(bytes.data() + 512, hb.data(), 512);
  write_all_bytes(store_path(), bytes);
  EXPECT_EQ(open().slot_count(), 100u);
  EXPECT_EQ(fs::file_size(store_path()), store_file_length(100));
  // Equal generations choose A; a header promising more than the file holds
  // is clamped to the whole slots present; trailing bytes are trimmed.
  bytes = read_all(store_path());
  ha = encode_store_header(key_, kAtomStoreMagic, kFileId, StoreHeader{300, 4});
  std::memcpy(bytes.data(), ha.data(), 512);
  bytes.resize(bytes.size() + 100);
  write_all_bytes(store_path(), bytes);
  EXPECT_EQ(open().slot_count(), 100u);
  EXPECT_EQ(fs::file_size(store_path()), store_file_length(100));
}

TEST_F(AtomStoreTest, OpenRefusals) {
  EXPECT_EQ(open_error(false), "I/O error: atom key store '" + store_path().string() + "' is missing");
  EXPECT_FALSE(fs::exists(store_path()));
  { auto s = open(); }
  EXPECT_EQ(open_error(false, kFileId + 1),
            "region key store is corrupt: no valid atom-store header copy (wrong key or corrupt store)");
  auto bytes = read_all(store_path());
  bytes[slot_copy_offset(7, 0) + 70] ^= 1;
  write_all_bytes(store_path(), bytes);
  EXPECT_EQ(open_error(), "opened");  // copy B still valid
  bytes[slot_copy_offset(7, 1) + 70] ^= 1;
  write_all_bytes(store_path(), bytes);
  EXPECT_EQ(open_error(), "region key store is corrupt: atom slot 7: no valid copy");
  bytes.resize(1000);
  write_all_bytes(store_path(), bytes);
  EXPECT_EQ(open_error(), "region key store is corrupt: atom store smaller than header");
}

TEST_F(AtomStoreTest, OpenScrubsStaleSiblingOfTombstone) {
  { auto s = open(); }
  put_copy(3, 0, SlotRecord{9, 5, wrapped_for(9), SlotState::Live});
  put_copy(3, 1, SlotRecord{0, 6, {}, SlotState::Tombstone});
  auto s = open();
  auto bytes = read_all(store_path());
  auto a = slot_copy_valid(key_, std::span(bytes).subspan(slot_copy_offset(3, 0), 512));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, SlotState::Tombstone);
  EXPECT_EQ(a->generation, 6u);
  EXPECT_EQ(s.free_slots().back(), 0u);
  EXPECT_NE(std::find(s.free_slots().begin(), s.free_slots().end(), 3u), s.free_slots().end());
}

TEST_F(AtomStoreTest, GenerationLimits) {
  { auto s = open(); }
  // A tombstone at the retired generation is never reserved again.
  put_copy(0, 0, SlotRecord{0, kRetiredGeneration, {}, SlotState::Tombstone});
  put_copy(0, 1, SlotRecord{0, kRetiredGeneration, {}, SlotState::Tombstone});
  // A free slot at the retired generation can take no live record.
  put_copy(1, 0, SlotRecord{0, kRetiredGeneration, {}, SlotState::Free});
  put_copy(1, 1, SlotRecord{0, kRetiredGeneration, {}, SlotState::Free});
  // A live key at the highest generation cannot be tombstoned.
  put_copy(2, 0, SlotRecord{5, kMaxGeneration, wrapped_for(5), SlotState::Live});
  auto s = open();
  EXPECT_EQ(*s.reserve_slot(), 3u);
  EXPECT_EQ(s.write_live(1, 1, wrapped_for(1)).error().display(),
            "region key store is corrupt: atom slot 1 generation exceeds the database binding range");
  EXPECT_EQ(s.tombstone_slot(2, 5, kMaxGeneration).error().display(),
            "region key store is corrupt: atom slot 2 generation overflow");
  // Header generation at its limit: growth refuses.
  auto bytes = read_all(store_path());
  auto h = encode_store_header(key_, kAtomStoreMagic, kFileId, StoreHeader{256, kMaxGeneration});
  std::memcpy(bytes.data(), h.data(), 512);
  write_all_bytes(store_path(), bytes);
  auto t = open();
  while (!t.free_slots().empty()) (void)t.reserve_slot();
  EXPECT_EQ(t.reserve_slot().error().display(), "region key store is corrupt: atom-store header generation overflow");
}

TEST_F(AtomStoreTest, ReleaseOfUnwrittenSlotBurnsItsGeneration) {
  auto s = open();
  const uint32_t slot = *s.reserve_slot();
  ASSERT_TRUE(s.release_reserved_slot(slot, 7));
  auto r = record_at(s, slot);
  EXPECT_EQ(r.state, SlotState::Tombstone);
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(*s.reserve_slot(), slot);
  EXPECT_EQ(*s.write_live(slot, 7, wrapped_for(7)), 2u);
  // A slot whose live write landed is tombstoned by the release.
  ASSERT_TRUE(s.release_reserved_slot(slot, 7));
  EXPECT_EQ(record_at(s, slot).generation, 3u);
  ASSERT_EQ(*s.reserve_slot(), slot);
  ASSERT_TRUE(s.write_live(slot, 8, wrapped_for(8)));
  EXPECT_EQ(s.release_reserved_slot(slot, 7).error().display(),
            "region key store is corrupt: reserved atom slot 0 changed owner from 7 to 8");
}

TEST_F(AtomStoreTest, BatchWriteAndReadOnlyReads) {
  auto s = open();
  std::vector<AtomStore::LiveItem> items;
  for (uint64_t owner = 100; owner < 110; ++owner) items.push_back({*s.reserve_slot(), owner, wrapped_for(owner)});
  auto gens = s.write_live_batch(items);
  ASSERT_TRUE(gens);
  EXPECT_EQ(*gens, std::vector<uint64_t>(10, 1));
  std::vector<uint32_t> slots = {0, 9, 10, 300};
  auto ro = AtomStore::read_slots_readonly(store_path(), kFileId, key_, slots);
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)[0]->owner, 100u);
  EXPECT_EQ((*ro)[1]->owner, 109u);
  EXPECT_EQ((*ro)[2]->state, SlotState::Free);
  EXPECT_EQ((*ro)[3].error().display(), "region key store is corrupt: atom slot 300 out of bounds");
  auto f = open_regular(store_path(), false);
  ASSERT_TRUE(f);
  auto count = AtomStore::read_header(*f, kFileId, key_);
  ASSERT_EQ(*count, 256u);
  EXPECT_TRUE(*AtomStore::read_slot_readonly(*f, *count, key_, KeyBinding{105, 5, 1}));
  EXPECT_FALSE(*AtomStore::read_slot_readonly(*f, *count, key_, KeyBinding{105, 5, 2}));
  EXPECT_FALSE(*AtomStore::read_slot_readonly(*f, *count, key_, KeyBinding{106, 5, 1}));
  EXPECT_FALSE(*AtomStore::read_slot_readonly(*f, *count, key_, KeyBinding{105, 400, 1}));
}

// A lookup that fails for any reason but absence must not be taken as a
// missing store: creating over it would wipe every wrapped key.
TEST_F(AtomStoreTest, FailedLookupIsAnErrorNotAbsence) {
  {
    auto s = open();
    ASSERT_TRUE(s.write_live(*s.reserve_slot(), 5, wrapped_for(5)));
  }
  const auto before = read_all(store_path());
  arm_file_fault(FaultAction::FailWithEio, 1);
  auto r = AtomStore::open(store_path(), kFileId, key_, true);
  disarm_file_fault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), storage::StorageErrorKind::Io);
  EXPECT_EQ(read_all(store_path()), before);
}

}  // namespace
}  // namespace dz::core
