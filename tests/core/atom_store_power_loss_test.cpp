// A power cut keeps only what the store flushed. The calls below (growths
// ahead of a batch, a batch that grows, an erase, a single key that grows)
// are stopped before each counted file operation in turn; the durable image
// is the file as it stood at the last completed sync, and every 512-byte
// block written since may come back old, new or torn, and an append may be
// lost. From every such image the store must reopen (a valid header, a
// valid copy in every slot), every key a finished call reported must still
// be live, and no key a finished erase reported may come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "core/atom_store.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"

namespace dz::core {
namespace {

using namespace testing;

constexpr uint64_t kFileId = 0x9017;

struct Outcome {
  std::vector<KeyBinding> live;     // reported by finished calls
  std::vector<KeyBinding> erased;   // reported erased by finished calls
  std::vector<KeyBinding> erasing;  // handed to an erase that has not finished
};

Result<void, StorageError> store_batch(AtomStore& s, std::vector<uint32_t> slots, int64_t& next_atom,
                                       Outcome& out) {
  std::vector<AtomStore::LiveItem> items;
  for (uint32_t slot : slots) items.push_back({slot, static_cast<uint64_t>(next_atom), wrapped_for(next_atom)}), ++next_atom;
  auto gens = DZ_TRY(s.write_live_batch(items));
  for (size_t i = 0; i < items.size(); ++i)
    out.live.push_back({static_cast<int64_t>(items[i].owner), items[i].slot, static_cast<int64_t>(gens[i])});
  return {};
}

// The calls under test, as the memory engine makes them; stops at the first
// failure without cleaning up, as a process that lost its power would.
Result<void, StorageError> run_calls(AtomStore& s, Outcome& out) {
  int64_t next_atom = 5000;
  // A batch whose growth is made ahead of its reservation.
  DZ_CHECK(s.grow_for(s.free_slots().size() + 700));
  DZ_CHECK(store_batch(s, DZ_TRY(s.reserve_slots(s.free_slots().size())), next_atom, out));
  // An erase of some of the keys so far.
  for (size_t i = 0; i < out.live.size(); i += 23) out.erasing.push_back(out.live[i]);
  auto erasures = DZ_TRY(s.tombstone_batch(out.erasing));
  out.erasing.clear();
  for (const SlotErasure& e : erasures) {
    const auto it = std::find_if(out.live.begin(), out.live.end(), [&](const KeyBinding& b) { return b.atom_id == e.atom_id; });
    out.erased.push_back(*it);
    out.live.erase(it);
  }
  // A batch that grows through its own reservation.
  DZ_CHECK(store_batch(s, DZ_TRY(s.reserve_slots(s.free_slots().size() + 300)), next_atom, out));
  // Single keys: the store's last free slot (the others held by a
  // reservation never written), then one that grows it, then one more.
  DZ_CHECK(s.reserve_slots(s.free_slots().size() - 1));
  for (int i = 0; i < 3; ++i) {
    const uint32_t slot = DZ_TRY(s.reserve_slot());
    const uint64_t gen = DZ_TRY(s.write_live(slot, static_cast<uint64_t>(next_atom), wrapped_for(next_atom)));
    out.live.push_back({next_atom++, slot, static_cast<int64_t>(gen)});
  }
  return {};
}

// The file after the calls stopped before counted operation n, how many
// syncs were attempted by then, and what the finished calls reported.
struct Stop {
  std::vector<uint8_t> image;
  uint64_t syncs = 0;
  Outcome outcome;
  bool finished = false;
};

Stop stop_before(const fs::path& prefix, const fs::path& path, const Key32& mac, uint64_t n) {
  fs::copy_file(prefix, path, fs::copy_options::overwrite_existing);
  auto opened = AtomStore::open(path, kFileId, mac, false);
  EXPECT_TRUE(opened) << opened.error().display();
  Stop stop;
  const uint64_t syncs = file_syncs();
  arm_file_fault(FaultAction::FailWithEio, n);
  stop.finished = bool(run_calls(*opened, stop.outcome));
  disarm_file_fault();
  stop.syncs = file_syncs() - syncs;
  stop.image = read_all(path);
  return stop;
}

// One image a power cut could leave: `durable` as last synced, each block
// that differs in `latest` old, new or torn, an append kept or lost.
std::vector<uint8_t> cut_image(const std::vector<uint8_t>& durable, const std::vector<uint8_t>& latest,
                               std::mt19937_64& rng, int mode) {
  std::vector<uint8_t> out = durable;
  const bool keep_length = mode == 1 || (mode > 1 && rng() % 2 == 0);
  if (keep_length) out.resize(latest.size(), 0);
  for (size_t at = 0; at < out.size(); at += kStoreBlockSize) {
    const size_t end = std::min(out.size(), at + kStoreBlockSize);
    if (at < latest.size() && std::equal(out.begin() + at, out.begin() + end, latest.begin() + at)) continue;
    const int pick = mode == 0 ? 0 : mode == 1 ? 1 : static_cast<int>(rng() % 3);
    if (pick == 1 && end <= latest.size()) std::copy(latest.begin() + at, latest.begin() + end, out.begin() + at);
    if (pick == 2) std::generate(out.begin() + at, out.begin() + end, [&] { return static_cast<uint8_t>(rng()); });
  }
  return out;
}

void check_image(const fs::path& path, const std::vector<uint8_t>& image, const Key32& mac, const Outcome& reported,
                 const std::string& where) {
  SCOPED_TRACE(where);
  write_all_bytes(path, image);
  auto s = AtomStore::open(path, kFileId, mac, false);
  ASSERT_TRUE(s) << s.error().display();
  std::vector<uint32_t> slots(s->slot_count());
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  auto records = s->read_slots(slots);
  ASSERT_TRUE(records);
  for (uint32_t i = 0; i < slots.size(); ++i) ASSERT_TRUE((*records)[i]) << "slot " << i;
  auto record_of = [&](uint32_t slot) -> std::optional<SlotRecord> {
    if (slot >= slots.size()) return std::nullopt;
    return *(*records)[slot];
  };
  for (const KeyBinding& b : reported.live) {
    const auto r = record_of(b.key_slot);
    const bool being_erased = std::any_of(reported.erasing.begin(), reported.erasing.end(),
                                          [&](const KeyBinding& e) { return e.atom_id == b.atom_id; });
    // An erase cut short may have destroyed the key it was erasing.
    if (being_erased && r && r->state != SlotState::Live) continue;
    ASSERT_TRUE(r) << "slot " << b.key_slot << " of a reported key was trimmed";
    EXPECT_EQ(r->state, SlotState::Live) << "slot " << b.key_slot;
    EXPECT_EQ(r->owner, static_cast<uint64_t>(b.atom_id)) << "slot " << b.key_slot;
    EXPECT_EQ(r->generation, static_cast<uint64_t>(b.key_generation)) << "slot " << b.key_slot;
    EXPECT_EQ(r->wrapped_key, wrapped_for(b.atom_id)) << "slot " << b.key_slot;
  }
  for (const KeyBinding& b : reported.erased) {
    const auto r = record_of(b.key_slot);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->state == SlotState::Live && r->owner == static_cast<uint64_t>(b.atom_id))
        << "erased key of atom " << b.atom_id << " came back in slot " << b.key_slot;
  }
}

TEST(AtomStorePowerLoss, EveryCutKeepsTheStoreOpenableAndTheReportedKeys) {
  ScratchDir dir;
  const Key32 mac = filled_key(61);
  const fs::path prefix = dir / "prefix.vantrel-atomkeys";
  const fs::path path = dir / "s.vantrel-atomkeys";
  const fs::path cut = dir / "cut.vantrel-atomkeys";
  {
    // Live keys with erased ones among them, so that batches reuse slots.
    auto s = AtomStore::open(prefix, kFileId, mac, true);
    ASSERT_TRUE(s);
    Outcome warm;
    int64_t next_atom = 1;
    ASSERT_TRUE(store_batch(*s, *s->reserve_slots(200), next_atom, warm));
    std::vector<KeyBinding> erase;
    for (size_t i = 0; i < warm.live.size(); i += 2) erase.push_back(warm.live[i]);
    ASSERT_TRUE(s->tombstone_batch(erase));
  }
  std::mt19937_64 rng(2024);
  // The image as it stood after the last sync completed, and the stop just
  // after that sync: a stop at a later operation keeps at least those bytes.
  std::vector<uint8_t> durable = read_all(prefix);
  uint64_t last_syncs = 0;
  for (uint64_t n = 1;; ++n) {
    const Stop stop = stop_before(prefix, path, mac, n);
    if (stop.syncs > last_syncs) {
      // Operation n was a sync: the image before it is the latest one still
      // in flight; the image after it is what the next stops keep.
      for (int mode = 0; mode < 12; ++mode)
        check_image(cut, cut_image(durable, stop.image, rng, mode), mac, stop.outcome,
                    "stop before operation " + std::to_string(n) + ", variant " + std::to_string(mode));
      if (HasFatalFailure()) return;
      durable = stop_before(prefix, path, mac, n + 1).image;
      last_syncs = stop.syncs;
    }
    if (stop.finished) {
      for (int mode = 0; mode < 12; ++mode)
        check_image(cut, cut_image(durable, stop.image, rng, mode), mac, stop.outcome,
                    "after the last call, variant " + std::to_string(mode));
      break;
    }
  }
}

}  // namespace
}  // namespace dz::core
