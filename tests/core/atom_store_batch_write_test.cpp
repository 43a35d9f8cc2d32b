// The writes of a batch of live keys: the file must end byte for byte as
// the same keys written one at a time, a write cut off in the middle of the
// batch (by the file-size limit, which lets a write through up to a given
// offset and fails the rest) must leave exactly the bytes the batch's
// records put below that offset, in batch order, and a batch of adjacent
// slots costs one write per run of them, not one per slot.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <random>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0xBA7C;

AtomStore open_store(const fs::path& path, const Key32& mac, bool create) {
  auto s = AtomStore::open(path, kFileId, mac, create);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return std::move(*s);
}

std::vector<AtomStore::LiveItem> items_for(const std::vector<uint32_t>& slots) {
  std::vector<AtomStore::LiveItem> items;
  for (uint32_t slot : slots) items.push_back({slot, 9000u + slot, wrapped_for(9000u + slot)});
  return items;
}

// A store with live keys and tombstones behind it, then `extra` more slots
// reserved (growing it) in reservation order, with some runs broken by swaps
// and some slots made to choose copy B by a damaged copy A.
std::vector<uint32_t> batch_slots(AtomStore& s, const fs::path& path, std::mt19937_64& rng, size_t extra) {
  auto warm = s.reserve_slots(1 + rng() % 200);
  EXPECT_TRUE(warm);
  auto gens = s.write_live_batch(items_for(*warm));
  EXPECT_TRUE(gens);
  std::vector<KeyBinding> erase;
  for (size_t i = 0; i < warm->size(); ++i)
    if (rng() % 2 == 0) erase.push_back({9000 + int64_t{(*warm)[i]}, (*warm)[i], static_cast<int64_t>((*gens)[i])});
  EXPECT_TRUE(s.tombstone_batch(erase));
  auto slots = s.reserve_slots(s.free_slots().size() + extra);
  EXPECT_TRUE(slots);
  for (size_t i = 0; i + 1 < slots->size(); ++i)
    if (rng() % 40 == 0) std::swap((*slots)[i], (*slots)[rng() % slots->size()]);
  auto bytes = read_all(path);
  for (uint32_t slot : *slots)
    if (rng() % 8 == 0) bytes[slot_copy_offset(slot, 0) + 70] ^= 0x20;
  write_all_bytes(path, bytes);
  return *slots;
}

std::string first_differing_slot(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "length " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (size_t at = 0; at < got.size(); at += kStoreSlotSize)
    if (!std::equal(got.begin() + at, got.begin() + std::min(at + kStoreSlotSize, got.size()), want.begin() + at))
      return at < kStoreHeaderArea ? "header" : "slot " + std::to_string((at - kStoreHeaderArea) / kStoreSlotSize);
  return "";
}

TEST(AtomStoreBatchWrite, EndsAsSingleWritesSlotBySlot) {
  std::mt19937_64 rng(0xB47C4);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const Key32 mac = filled_key(21);
    const fs::path single_path = dir / "single.vantrel-atomkeys", batch_path = dir / "batch.vantrel-atomkeys";
    AtomStore single = open_store(single_path, mac, true);
    AtomStore batch = open_store(batch_path, mac, true);
    const uint64_t seed = rng();
    std::mt19937_64 rng_single(seed), rng_batch(seed);
    const size_t extra = rng() % 1300;
    auto slots = batch_slots(batch, batch_path, rng_batch, extra);
    ASSERT_EQ(batch_slots(single, single_path, rng_single, extra), slots);
    ASSERT_EQ(first_differing_slot(read_all(batch_path), read_all(single_path)), "");

    std::vector<uint64_t> one_by_one;
    for (const auto& item : items_for(slots)) {
      auto gen = single.write_live(item.slot, item.owner, item.wrapped_key);
      ASSERT_TRUE(gen) << gen.error().display();
      one_by_one.push_back(*gen);
    }
    auto gens = batch.write_live_batch(items_for(slots));
    ASSERT_TRUE(gens) << gens.error().display();
    EXPECT_EQ(*gens, one_by_one);
    EXPECT_EQ(first_differing_slot(read_all(batch_path), read_all(single_path)), "");
  }
}

// The file-size limit of the process, lowered for one call: writes reaching
// it are cut short and then fail with EFBIG, as a full disk would cut them.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t limit) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

TEST(AtomStoreBatchWrite, WriteCutInTheMiddleLeavesTheRecordsBeforeTheCut) {
  std::mt19937_64 rng(0xC07);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const Key32 mac = filled_key(33);
    const fs::path path = dir / "s.vantrel-atomkeys";
    std::optional<AtomStore> s;
    s.emplace(open_store(path, mac, true));
    const auto slots = batch_slots(*s, path, rng, rng() % 700);
    if (HasFatalFailure()) return;
    const auto before = read_all(path);

    // The records the batch writes, in batch order, as single writes put them.
    std::vector<std::pair<uint64_t, StoreBlock>> records;
    {
      auto current = s->read_slots(slots);
      ASSERT_TRUE(current);
      for (size_t i = 0; i < slots.size(); ++i) {
        const bool b_chosen = [&] {
          auto a = slot_copy_valid(mac, std::span(before).subspan(slot_copy_offset(slots[i], 0), kStoreBlockSize));
          auto b = slot_copy_valid(mac, std::span(before).subspan(slot_copy_offset(slots[i], 1), kStoreBlockSize));
          return !a || (b && a->generation < b->generation);
        }();
        ASSERT_TRUE((*current)[i]) << "slot " << slots[i];
        const SlotRecord live{9000u + slots[i], (*current)[i]->generation + 1, wrapped_for(9000u + slots[i]),
                              SlotState::Live};
        records.emplace_back(slot_copy_offset(slots[i], b_chosen ? 0 : 1), encode_slot_record(mac, live));
      }
    }
    // A cut anywhere from before the first record to past the last, often
    // inside a record.
    uint64_t lowest = records.front().first, highest = records.front().first;
    for (const auto& [offset, block] : records) lowest = std::min(lowest, offset), highest = std::max(highest, offset);
    const uint64_t cut = lowest - 100 + rng() % (highest - lowest + 800);
    auto expected = before;
    bool stopped = false;
    for (const auto& [offset, block] : records) {
      for (size_t j = 0; j < block.size() && offset + j < cut; ++j) expected[offset + j] = block[j];
      if (offset + block.size() > cut) {
        stopped = true;
        break;
      }
    }

    Result<std::vector<uint64_t>, StorageError> gens = std::vector<uint64_t>{};
    {
      FileSizeLimit limit(cut);
      gens = s->write_live_batch(items_for(slots));
    }
    if (stopped) {
      ASSERT_FALSE(gens);
      EXPECT_EQ(gens.error().display(), "I/O error: File too large (os error 27)");
    } else {
      ASSERT_TRUE(gens) << gens.error().display();
    }
    s.reset();
    EXPECT_EQ(first_differing_slot(read_all(path), expected), "");
    // Reopening finds every slot readable: a cut record never spoils the
    // copy the slot chose before.
    AtomStore again = open_store(path, mac, false);
    auto after = again.read_slots(slots);
    ASSERT_TRUE(after);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_TRUE((*after)[i]) << "slot " << slots[i];
  }
}

// Adjacent slots are written together: one write per run of them and one
// flush for the batch, whatever its size.
TEST(AtomStoreBatchWrite, WritesOncePerRunOfAdjacentSlots) {
  const Key32 mac = filled_key(44);
  struct Case {
    size_t reserve;
    std::vector<std::pair<size_t, size_t>> swaps;  // positions swapped to break runs
    uint64_t runs;
  } cases[] = {
      {1, {}, 1}, {256, {}, 1}, {1000, {}, 1}, {3000, {}, 1}, {1000, {{10, 500}}, 5}, {600, {{0, 599}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reserve " + std::to_string(c.reserve));
    ScratchDir dir;
    const fs::path path = dir / "s.vantrel-atomkeys";
    AtomStore s = open_store(path, mac, true);
    auto slots = s.reserve_slots(c.reserve);
    ASSERT_TRUE(slots);
    for (auto [x, y] : c.swaps) std::swap((*slots)[x], (*slots)[y]);
    const uint64_t syncs = file_syncs();
    arm_file_fault(FaultAction::None, 0);
    auto gens = s.write_live_batch(items_for(*slots));
    const uint64_t operations = counted_file_operations();
    ASSERT_TRUE(gens) << gens.error().display();
    EXPECT_EQ(file_syncs() - syncs, 1u);
    EXPECT_EQ(operations, c.runs + 1);
  }
}

}  // namespace
}  // namespace dz::core
