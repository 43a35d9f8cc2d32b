// Reserving many slots at once must leave the store exactly as the same
// number of single reservations would (slots, order, stack and every byte of
// the file), and a bulk growth that fails or is cut short must leave the
// store as a failed single growth does. A growth made ahead of a
// reservation must leave it as the reservation alone would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0x5EED;

AtomStore open_store(const fs::path& path, const Key32& mac, bool create) {
  auto s = AtomStore::open(path, kFileId, mac, create);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return std::move(*s);
}

// Live keys in some slots and tombstones in others, so that the stack holds
// reused slots above the never-used ones. Equal seeds make equal calls.
void prepare(AtomStore& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint32_t n = 1 + rng() % 300;
  std::vector<AtomStore::LiveItem> items;
  for (uint32_t i = 0; i < n; ++i) {
    auto slot = s.reserve_slot();
    ASSERT_TRUE(slot);
    items.push_back({*slot, 1000 + i, wrapped_for(1000 + i)});
  }
  auto gens = s.write_live_batch(items);
  ASSERT_TRUE(gens) << gens.error().display();
  std::vector<KeyBinding> erase;
  for (size_t i = 0; i < items.size(); ++i)
    if (rng() % 3 == 0)
      erase.push_back({static_cast<int64_t>(items[i].owner), items[i].slot, static_cast<int64_t>((*gens)[i])});
  std::shuffle(erase.begin(), erase.end(), rng);
  ASSERT_TRUE(s.tombstone_batch(erase));
}

std::vector<SlotRecord> snapshot(AtomStore& s) {
  std::vector<uint32_t> all(s.slot_count());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  auto read = s.read_slots(all);
  EXPECT_TRUE(read);
  std::vector<SlotRecord> out;
  for (auto& r : *read) {
    EXPECT_TRUE(r) << r.error().display();
    out.push_back(r ? *r : SlotRecord{});
  }
  return out;
}

// Two stores under one MAC key, prepared by the same seed: one driven by
// single calls, the other by the batch call under test.
struct TwinStores {
  fs::path single_path, batch_path;
  AtomStore single, batch;
};

TwinStores twin_stores(const fs::path& single_path, const fs::path& batch_path, const Key32& mac, uint64_t seed) {
  TwinStores t{single_path, batch_path, open_store(single_path, mac, true), open_store(batch_path, mac, true)};
  prepare(t.single, seed);
  prepare(t.batch, seed);
  return t;
}

TEST(AtomStoreBulk, ReserveManyEndsAsSingleReservesByteForByte) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const Key32 mac = filled_key(9);
    auto [single_path, bulk_path, single, bulk] =
        twin_stores(dir / "single.vantrel-atomkeys", dir / "bulk.vantrel-atomkeys", mac, rng());
    if (HasFatalFailure()) return;
    // From nothing beyond the stack up to four growths, and exact multiples.
    const size_t wanted = round < 3 ? bulk.free_slots().size() + 256 * round : rng() % 1100;

    std::vector<uint32_t> one_by_one;
    for (size_t i = 0; i < wanted; ++i) {
      auto slot = single.reserve_slot();
      ASSERT_TRUE(slot) << slot.error().display();
      one_by_one.push_back(*slot);
    }
    auto many = bulk.reserve_slots(wanted);
    ASSERT_TRUE(many) << many.error().display();
    EXPECT_EQ(*many, one_by_one);
    EXPECT_EQ(bulk.slot_count(), single.slot_count());
    EXPECT_EQ(bulk.free_slots(), single.free_slots());
    EXPECT_EQ(read_all(bulk_path), read_all(single_path));

    // Both keep going alike, and reopen alike.
    EXPECT_EQ(*bulk.reserve_slot(), *single.reserve_slot());
    EXPECT_EQ(read_all(bulk_path), read_all(single_path));
    AtomStore bulk_again = open_store(bulk_path, mac, false);
    EXPECT_EQ(bulk_again.slot_count(), single.slot_count());
  }
}

TEST(AtomStoreBulk, GrowthAheadThenReserveEndsAsReserveAlone) {
  std::mt19937_64 rng(2027);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const Key32 mac = filled_key(10);
    auto [alone_path, ahead_path, alone, ahead] =
        twin_stores(dir / "alone.vantrel-atomkeys", dir / "ahead.vantrel-atomkeys", mac, rng());
    if (HasFatalFailure()) return;
    // Within the stack, exactly it, and up to four growths beyond it.
    const size_t stack = ahead.free_slots().size();
    const size_t wanted = round == 0 ? stack / 2 : round < 4 ? stack + 256 * (round - 1) : rng() % 1100;
    const auto untouched = read_all(ahead_path);
    if (round == 4) {
      // A growth that fails leaves the stack and the count as they were.
      arm_file_fault(FaultAction::FailWithEio, 1);
      auto failed = ahead.grow_for(wanted);
      const bool reached = file_fault_reached();
      disarm_file_fault();
      if (reached) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(ahead.free_slots(), alone.free_slots());
        EXPECT_EQ(ahead.slot_count(), alone.slot_count());
      }
    }
    ASSERT_TRUE(ahead.grow_for(wanted));
    if (wanted <= stack) EXPECT_EQ(read_all(ahead_path), untouched);
    const auto grown = read_all(ahead_path);
    auto reserved_ahead = ahead.reserve_slots(wanted);
    ASSERT_TRUE(reserved_ahead) << reserved_ahead.error().display();
    EXPECT_EQ(read_all(ahead_path), grown) << "the reservation wrote after the growth ahead";
    auto reserved_alone = alone.reserve_slots(wanted);
    ASSERT_TRUE(reserved_alone) << reserved_alone.error().display();
    EXPECT_EQ(*reserved_ahead, *reserved_alone);
    EXPECT_EQ(ahead.slot_count(), alone.slot_count());
    EXPECT_EQ(ahead.free_slots(), alone.free_slots());
    EXPECT_EQ(read_all(ahead_path), read_all(alone_path));
  }
}

struct Before {
  uint32_t count = 0;
  std::vector<uint32_t> stack;
  std::vector<SlotRecord> records;
  uint64_t length = 0;
};

// Four growths' worth beyond the stack.
size_t bulk_request(const AtomStore& s) { return s.free_slots().size() + 3 * AtomStore::kGrowthSlots + 17; }

// The reopened store holds either the old count or every new slot, the old
// slots as they were and the new ones free; a growth is never half published.
void check_reopened(const fs::path& path, const Key32& mac, const Before& before, const std::string& where) {
  SCOPED_TRACE(where);
  AtomStore s = open_store(path, mac, false);
  const uint32_t grown = before.count + 4 * AtomStore::kGrowthSlots;
  ASSERT_TRUE(s.slot_count() == before.count || s.slot_count() == grown) << s.slot_count();
  EXPECT_EQ(fs::file_size(path), store_file_length(s.slot_count()));
  auto got = snapshot(s);
  std::vector<uint32_t> stack;
  for (uint32_t i = s.slot_count(); i-- > 0;) {
    EXPECT_EQ(got[i], i < before.count ? before.records[i] : SlotRecord{}) << "slot " << i;
    if (got[i].state != SlotState::Live) stack.push_back(i);
  }
  EXPECT_EQ(s.free_slots(), stack);
}

Before prepared_store(const fs::path& path, const Key32& mac, std::optional<AtomStore>& s) {
  s.emplace(open_store(path, mac, true));
  prepare(*s, 7);
  return Before{s->slot_count(), s->free_slots(), snapshot(*s), fs::file_size(path)};
}

TEST(AtomStoreBulk, FailedGrowthLeavesCountAndStackAndReopensConsistent) {
  const Key32 mac = filled_key(4);
  for (uint64_t n = 1;; ++n) {
    ScratchDir dir;
    const fs::path path = dir / "s.vantrel-atomkeys";
    std::optional<AtomStore> s;
    const Before before = prepared_store(path, mac, s);
    if (HasFatalFailure()) return;
    arm_file_fault(FaultAction::FailWithEio, n);
    auto many = s->reserve_slots(bulk_request(*s));
    const bool reached = file_fault_reached();
    disarm_file_fault();
    if (!reached) {
      ASSERT_TRUE(many);
      ASSERT_GT(n, 6u);  // the append, both header copies, each flushed
      break;
    }
    const std::string where = "fault at " + std::to_string(n);
    ASSERT_FALSE(many) << where;
    EXPECT_EQ(many.error().kind(), StorageError::Kind::Io) << where;
    EXPECT_EQ(s->slot_count(), before.count) << where;
    EXPECT_EQ(s->free_slots(), before.stack) << where;
    s.reset();
    // An append torn anywhere is trimmed away while the old header stands.
    if (fs::file_size(path) > before.length && n <= 3) {
      auto bytes = read_all(path);
      bytes.resize(before.length + 1 + (n * 7919) % (bytes.size() - before.length - 1));
      write_all_bytes(path, bytes);
    }
    check_reopened(path, mac, before, where);
    if (HasFatalFailure()) return;
  }
}

TEST(AtomStoreBulk, KilledGrowthReopensConsistent) {
  const Key32 mac = filled_key(5);
  for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
    for (uint64_t n = 1;; ++n) {
      ScratchDir dir;
      const fs::path path = dir / "s.vantrel-atomkeys";
      std::optional<AtomStore> s;
      const Before before = prepared_store(path, mac, s);
      if (HasFatalFailure()) return;
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        arm_file_fault(action, n);
        ::_exit(s->reserve_slots(bulk_request(*s)) ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        break;  // the growth made fewer than n counted operations
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      s.reset();
      check_reopened(path, mac, before, "kill " + std::to_string(int(action)) + " at " + std::to_string(n));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(AtomStoreBulk, RefusedGrowthReservesNothing) {
  ScratchDir dir;
  const Key32 mac = filled_key(6);
  const fs::path path = dir / "s.vantrel-atomkeys";
  AtomStore s = open_store(path, mac, true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.reserve_slot());
  const auto stack = s.free_slots();
  // Both header copies damaged: the growth cannot learn the generation.
  auto bytes = read_all(path);
  bytes[40] ^= 1;
  bytes[512 + 40] ^= 1;
  write_all_bytes(path, bytes);
  auto many = s.reserve_slots(stack.size() + 1);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().display(), "region key store is corrupt: no valid atom-store header copy");
  EXPECT_EQ(s.free_slots(), stack);
  EXPECT_EQ(s.slot_count(), 256u);
  EXPECT_EQ(read_all(path), bytes);
  // What the stack holds is still handed out without touching the file.
  auto from_stack = s.reserve_slots(stack.size());
  ASSERT_TRUE(from_stack);
  EXPECT_EQ(from_stack->front(), 10u);
  EXPECT_TRUE(s.free_slots().empty());
}

// A batch write ends as the same writes one at a time: each key in the
// older copy of its slot at the next generation, whatever the order of the
// slots and whichever copy each slot's record was chosen from.
TEST(AtomStoreBulk, BatchWriteEndsAsSingleWritesByteForByte) {
  std::mt19937_64 rng(314);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const Key32 mac = filled_key(8);
    auto [single_path, batch_path, single, batch] =
        twin_stores(dir / "single.vantrel-atomkeys", dir / "batch.vantrel-atomkeys", mac, rng());
    if (HasFatalFailure()) return;
    auto slots = batch.reserve_slots(batch.free_slots().size() + rng() % 600);
    ASSERT_TRUE(slots);
    ASSERT_EQ(*single.reserve_slots(slots->size()), *slots);
    // Break the runs here and there, and make some slots choose copy B.
    for (size_t i = 0; i + 1 < slots->size(); ++i)
      if (rng() % 50 == 0) std::swap((*slots)[i], (*slots)[rng() % slots->size()]);
    auto bytes = read_all(batch_path);
    for (uint32_t slot : *slots)
      if (rng() % 10 == 0) bytes[slot_copy_offset(slot, 0) + 70] ^= 0x40;
    write_all_bytes(batch_path, bytes);
    write_all_bytes(single_path, bytes);

    std::vector<AtomStore::LiveItem> items;
    std::vector<uint64_t> one_by_one;
    for (uint32_t slot : *slots) {
      items.push_back({slot, 5000u + slot, wrapped_for(5000u + slot)});
      auto gen = single.write_live(slot, 5000u + slot, wrapped_for(5000u + slot));
      ASSERT_TRUE(gen) << gen.error().display();
      one_by_one.push_back(*gen);
    }
    auto gens = batch.write_live_batch(items);
    ASSERT_TRUE(gens) << gens.error().display();
    EXPECT_EQ(*gens, one_by_one);
    EXPECT_EQ(read_all(batch_path), read_all(single_path));
  }
}

// A batch with a slot it cannot write fails on the first such slot in
// order, with that slot's own error, and writes nothing.
TEST(AtomStoreBulk, BatchWriteRefusesOnTheFirstBadSlot) {
  ScratchDir dir;
  const Key32 mac = filled_key(2);
  const fs::path path = dir / "s.vantrel-atomkeys";
  AtomStore s = open_store(path, mac, true);
  auto slots = s.reserve_slots(600);
  ASSERT_TRUE(slots);
  auto items_of = [](std::vector<uint32_t> slots) {
    std::vector<AtomStore::LiveItem> items;
    for (uint32_t slot : slots) items.push_back({slot, 7u + slot, wrapped_for(7u + slot)});
    return items;
  };
  auto bytes = read_all(path);
  for (uint8_t copy : {0, 1}) bytes[slot_copy_offset(40, copy) + 70] ^= 1;
  write_all_bytes(path, bytes);
  struct Case {
    std::vector<uint32_t> slots;
    std::string message;
  } cases[] = {
      {{10, 11, 12, 768, 13}, "region key store is corrupt: atom slot 768 out of bounds"},
      {{38, 39, 40, 41, 800}, "region key store is corrupt: atom slot 40: no valid copy"},
  };
  for (const auto& c : cases) {
    auto r = s.write_live_batch(items_of(c.slots));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(read_all(path), bytes);
  }
  // A file cut inside a run: the first slot past the end fails as a read of
  // it alone does.
  bytes.resize(store_file_length(300) + 700);
  write_all_bytes(path, bytes);
  uint32_t cut = 300;
  auto alone = s.read_slots(std::span(&cut, 1));
  ASSERT_TRUE(alone);
  ASSERT_FALSE((*alone)[0]);
  auto r = s.write_live_batch(items_of({297, 298, 299, 300, 301}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), (*alone)[0].error().display());
  EXPECT_EQ(read_all(path), bytes);
}

}  // namespace
}  // namespace dz::core
