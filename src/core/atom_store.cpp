#include "core/atom_store.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_pool.hpp"
#include "core/atom_store_open_listing.hpp"
#include "core/sibling_tombstones.hpp"
#include "core/slot_copies.hpp"
#include "core/store_io.hpp"

namespace dz::core {

namespace fs = std::filesystem;
using std::to_string;

namespace {

constexpr uint32_t kInitialSlots = 256;

std::string slot_msg(const char* before, uint32_t slot, const char* after) {
  return std::string(before) + to_string(slot) + after;
}

Result<ChosenSlot, StorageError> choose(const Key32& key, uint32_t slot, std::span<const uint8_t> a,
                                        std::span<const uint8_t> b) {
  auto chosen = pick_valid_copy(key, a, b);
  if (!chosen) return fail(store_corrupt(slot_msg("atom slot ", slot, ": no valid copy")));
  return *chosen;
}

// The generation a new live record gets, or why the slot cannot take one.
Result<uint64_t, StorageError> next_live_generation(uint32_t slot, uint64_t g) {
  if (g == kMaxGeneration) return fail(store_corrupt(slot_msg("atom slot ", slot, " generation overflow")));
  if (g + 1 > kRetiredGeneration)
    return fail(store_corrupt(slot_msg("atom slot ", slot, " generation exceeds the database binding range")));
  return g + 1;
}

// The most slots one read of a batch takes in (1 MiB).
constexpr size_t kRunReadSlots = 1024;
// Requested slots at most this far apart share one read: reading through a
// few unrequested slots costs less than another read call.
constexpr uint32_t kRunGapSlots = 16;

Result<ChosenSlot, StorageError> read_one_slot(const FileDesc& f, const Key32& key, uint32_t slot_count,
                                               uint32_t slot) {
  if (slot >= slot_count) return fail(store_corrupt(slot_msg("atom slot ", slot, " out of bounds")));
  auto a = DZ_TRY(read_block_at(f, slot_copy_offset(slot, 0)));
  auto b = DZ_TRY(read_block_at(f, slot_copy_offset(slot, 1)));
  return choose(key, slot, a, b);
}

// The slots of a batch read in one call: order[k, end) of the requests,
// sorted by slot, from slot `first` through `last`.
struct SlotRun {
  size_t k = 0;
  size_t end = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

// The records of many slots, each as reading it alone would give it. Nearby
// requested slots are read in runs and their copies' tags checked together,
// the runs side by side on the pool (each request belongs to one run, and a
// copy's check does not depend on the others checked with it); a slot a run
// did not bring in whole (a short file, a failed read) is read alone, for
// the error it gives by itself.
std::vector<SlotResult> read_many_slots(const FileDesc& f, const Key32& key, uint32_t slot_count,
                                        std::span<const uint32_t> slots) {
  std::vector<size_t> order;
  order.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] < slot_count) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return slots[x] < slots[y]; });
  std::vector<SlotRun> runs;
  for (size_t k = 0; k < order.size();) {
    SlotRun run{k, k + 1, slots[order[k]], slots[order[k]]};
    while (run.end < order.size() && slots[order[run.end]] - run.last <= kRunGapSlots &&
           slots[order[run.end]] - run.first < kRunReadSlots)
      run.last = slots[order[run.end++]];
    runs.push_back(run);
    k = run.end;
  }

  // Each request's choice, and whether its run brought its slot in whole.
  std::vector<std::optional<ChosenSlot>> chosen(slots.size());
  std::vector<uint8_t> read(slots.size(), 0);
  auto read_run = [&](size_t r) {
    const auto [k, end, first, last] = runs[r];
    std::vector<uint8_t> bytes(size_t{last - first + 1} * kStoreSlotSize);
    auto got = read_run_at(f, slot_copy_offset(first, 0), bytes);
    const uint64_t whole = got ? *got / kStoreSlotSize : 0;
    size_t distinct = 0;
    for (size_t j = k; j < end; ++j) distinct += j == k || slots[order[j - 1]] != slots[order[j]];
    if (distinct == size_t{last - first + 1} && whole >= distinct) {
      // Every slot of the run requested and read whole (a region's keys
      // mostly lie side by side): their copies are chosen where they lie.
      auto picked = pick_valid_run_copies(key, bytes, static_cast<uint32_t>(distinct));
      for (size_t j = k; j < end; ++j) {
        chosen[order[j]] = picked[slots[order[j]] - first];
        read[order[j]] = 1;
      }
      return;
    }
    // The slots brought in whole, laid out as in a store image so that
    // their tags are checked together; `at` is where a request's slot sits.
    std::vector<uint8_t> packed(kStoreHeaderArea);
    std::vector<std::pair<size_t, uint32_t>> at;
    uint32_t packed_slots = 0;
    for (size_t j = k; j < end; ++j) {
      const uint32_t slot = slots[order[j]];
      if (slot - first >= whole) continue;
      if (j == k || slots[order[j - 1]] != slot) {
        const auto copy = std::span<const uint8_t>(bytes).subspan(size_t{slot - first} * kStoreSlotSize,
                                                                  kStoreSlotSize);
        packed.insert(packed.end(), copy.begin(), copy.end());
        ++packed_slots;
      }
      at.emplace_back(order[j], packed_slots - 1);
    }
    if (packed_slots == 0) return;
    auto picked = pick_valid_copies(key, packed, packed_slots);
    for (const auto& [request, slot_at] : at) {
      chosen[request] = picked[slot_at];
      read[request] = 1;
    }
  };
  if (runs.size() == 1) {
    read_run(0);
  } else if (runs.size() > 1) {
    ThreadPool::global().run_if_free(runs.size(), read_run);
  }

  std::vector<SlotResult> out;
  out.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!read[i]) {
      out.push_back(record_of(read_one_slot(f, key, slot_count, slots[i])));
    } else if (!chosen[i]) {
      out.push_back(fail(store_corrupt(slot_msg("atom slot ", slots[i], ": no valid copy"))));
    } else {
      out.push_back(chosen[i]->record);
    }
  }
  return out;
}

bool is_tombstone_of(const Key32& key, const StoreBlock& block, uint64_t generation) {
  auto r = slot_copy_valid(key, block);
  return r && r->state == SlotState::Tombstone && r->generation == generation;
}

}  // namespace

Result<AtomStore, StorageError> AtomStore::open(const fs::path& path, uint64_t file_id, const Key32& mac_key,
                                                bool create) {
  auto exists = DZ_TRY(store_exists(path));
  if (!exists) {
    if (!create)
      return fail(StorageError(IoError::custom(IoErrorKind::NotFound,
                                               "atom key store '" + path.string() + "' is missing")));
    DZ_CHECK(create_store_file(path, new_store_image(mac_key, kAtomStoreMagic, file_id, kInitialSlots)));
    AtomStore store(path, file_id, mac_key, kInitialSlots);
    for (uint32_t i = kInitialSlots; i-- > 0;) store.push_free_slot(i, 0);
    if (AtomStoreOpenListing* listing = AtomStoreOpenListing::active()) listing->fill({});
    return store;
  }

  auto bytes = DZ_TRY(read_store_file(path));
  if (bytes.size() < kStoreHeaderArea) return fail(store_corrupt("atom store smaller than header"));
  const std::span<const uint8_t> all(bytes);
  auto header = pick_valid_header(mac_key, kAtomStoreMagic, file_id, all.subspan(0, kStoreBlockSize),
                                  all.subspan(kStoreBlockSize, kStoreBlockSize));
  if (!header) return fail(store_corrupt("no valid atom-store header copy (wrong key or corrupt store)"));
  const uint32_t usable = static_cast<uint32_t>(
      std::min<uint64_t>(header->slot_count, bytes.size() / kStoreSlotSize - 1));
  if (bytes.size() != store_file_length(usable)) DZ_CHECK(set_length_synced(path, store_file_length(usable)));

  AtomStore store(path, file_id, mac_key, usable);
  std::vector<uint32_t> free_ascending;
  struct Scrub {
    uint32_t slot;
    uint64_t offset;
    uint64_t generation;
  };
  std::vector<Scrub> scrubs;
  AtomStoreOpenListing* listing = AtomStoreOpenListing::active();
  std::vector<OpenedLiveSlot> live;
  // The slots whose copies lie within the file, their tags checked together.
  uint32_t within = 0;
  while (within < usable && bytes.size() >= uint64_t{1024} * within + 2048) ++within;
  const std::vector<std::optional<ChosenSlot>> copies = pick_valid_copies(mac_key, all, within);
  for (uint32_t i = 0; i < usable; ++i) {
    if (i >= within) return fail(store_corrupt(slot_msg("atom slot ", i, " out of bounds")));
    const auto a = all.subspan(slot_copy_offset(i, 0), kStoreBlockSize);
    const auto b = all.subspan(slot_copy_offset(i, 1), kStoreBlockSize);
    if (!copies[i]) return fail(store_corrupt(slot_msg("atom slot ", i, ": no valid copy")));
    const ChosenSlot& chosen = *copies[i];
    const SlotRecord& r = chosen.record;
    if (r.state != SlotState::Live && r.generation < kRetiredGeneration) free_ascending.push_back(i);
    if (listing && r.state == SlotState::Live) live.push_back({i, r.owner, r.generation});
    if (r.state == SlotState::Tombstone) {
      const auto sibling = chosen.copy == 0 ? b : a;
      if (!is_valid_tombstone(mac_key, sibling))
        scrubs.push_back({i, slot_copy_offset(i, static_cast<uint8_t>(1 - chosen.copy)), r.generation});
    }
  }

  if (!scrubs.empty()) {
    std::vector<std::pair<uint64_t, StoreBlock>> records;
    records.reserve(scrubs.size());
    for (const auto& s : scrubs) records.emplace_back(s.offset, encode_tombstone(mac_key, s.generation));
    DZ_CHECK(write_records(path, records));
    auto again = DZ_TRY(read_store_file(path));
    for (const auto& s : scrubs) {
      if (again.size() < s.offset + kStoreBlockSize ||
          !is_valid_tombstone(mac_key, std::span<const uint8_t>(again).subspan(s.offset, kStoreBlockSize)))
        return fail(store_corrupt(slot_msg("open scrub of atom slot ", s.slot, " did not persist")));
    }
  }

  for (auto it = free_ascending.rbegin(); it != free_ascending.rend(); ++it) store.push_free_slot(*it, 0);
  // The scrubs above rewrote only tombstones' siblings: every live slot
  // reads as it did in this image.
  if (listing) listing->fill(std::move(live));
  return store;
}

void AtomStore::push_free_slot(uint32_t slot, uint64_t generation) {
  if (generation >= kRetiredGeneration || slot >= slot_count_ || on_stack_[slot]) return;
  free_.push_back(slot);
  on_stack_[slot] = true;
}

void AtomStore::drop_free_slot(uint32_t slot) {
  std::erase(free_, slot);
  if (slot < on_stack_.size()) on_stack_[slot] = false;
}

uint32_t AtomStore::pop_free() {
  const uint32_t slot = free_.back();
  free_.pop_back();
  on_stack_[slot] = false;
  return slot;
}

Result<uint32_t, StorageError> AtomStore::reserve_slot() {
  if (free_.empty()) DZ_CHECK(grow(1));
  return pop_free();
}

Result<std::vector<uint32_t>, StorageError> AtomStore::reserve_slots(size_t count) {
  std::vector<uint32_t> slots;
  slots.reserve(count);
  while (slots.size() < count && !free_.empty()) slots.push_back(pop_free());
  const size_t missing = count - slots.size();
  if (missing > 0) {
    auto grown = grow((missing + kGrowthSlots - 1) / kGrowthSlots);
    if (!grown) {
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) push_free_slot(*it, 0);
      return fail(std::move(grown).error());
    }
    while (slots.size() < count) slots.push_back(pop_free());
  }
  return slots;
}

Result<void, StorageError> AtomStore::grow_for(size_t count) {
  if (count <= free_.size()) return {};
  // The free slots leave the stack while the growth pushes its own, then go
  // back on top in their order: reserve_slots pops them before the new ones.
  std::vector<uint32_t> on_top;
  on_top.swap(free_);
  for (uint32_t slot : on_top) on_stack_[slot] = false;
  auto grown = grow((count - on_top.size() + kGrowthSlots - 1) / kGrowthSlots);
  for (uint32_t slot : on_top) push_free_slot(slot, 0);
  return grown;
}

Result<void, StorageError> AtomStore::grow(uint64_t growths) {
  // Each of the growths must find room for 256 more slots, as it would one
  // at a time.
  if (growths - 1 > 0xFFFFFFFFu / kGrowthSlots || slot_count_ + (growths - 1) * kGrowthSlots > 0xFFFFFEFFu)
    return fail(store_corrupt("atom-store slot count overflow"));
  auto a = DZ_TRY(read_block(path_, 0));
  auto b = DZ_TRY(read_block(path_, kStoreBlockSize));
  auto generation = highest_header_generation(key_, kAtomStoreMagic, file_id_, a, b);
  if (!generation) return fail(store_corrupt("no valid atom-store header copy"));
  if (*generation > kMaxGeneration - growths) return fail(store_corrupt("atom-store header generation overflow"));

  // The new slots go exactly where the published ones end: bytes a torn
  // earlier growth left behind are overwritten, never skipped. Several
  // growths end as the same bytes as one growth after another: the slots of
  // each, then a header with the last count and generation.
  const auto added = static_cast<uint32_t>(growths * kGrowthSlots);
  DZ_CHECK(write_growth_at(path_, store_file_length(slot_count_), free_slots_image(key_, added)));
  const StoreBlock header =
      encode_store_header(key_, kAtomStoreMagic, file_id_, StoreHeader{slot_count_ + added, *generation + growths});
  DZ_CHECK(write_record_at(path_, 0, header));
  DZ_CHECK(write_record_at(path_, kStoreBlockSize, header));

  const uint32_t old_count = slot_count_;
  slot_count_ += added;
  on_stack_.resize(slot_count_, false);
  for (uint32_t s = slot_count_; s-- > old_count;) push_free_slot(s, 0);
  if (free_.empty()) std::abort();  // a growth always frees its new slots
  return {};
}

Result<ChosenSlot, StorageError> AtomStore::read_slot(const FileDesc& f, uint32_t slot) const {
  return read_one_slot(f, key_, slot_count_, slot);
}

Result<ChosenSlot, StorageError> AtomStore::run_slot(std::span<const uint8_t> run, uint32_t index,
                                                    uint32_t slot) const {
  const auto both = run.subspan(size_t{index} * kStoreSlotSize, kStoreSlotSize);
  return choose(key_, slot, both.first(kStoreBlockSize), both.last(kStoreBlockSize));
}

Result<ChosenSlot, StorageError> AtomStore::read_slot_checked(uint32_t slot) const {
  auto f = DZ_TRY(open_regular(path_, false));
  return read_slot(f, slot);
}

Result<uint64_t, StorageError> AtomStore::write_live(uint32_t slot, uint64_t owner, const WrappedKey& key) {
  auto chosen = DZ_TRY(read_slot_checked(slot));
  auto generation = DZ_TRY(next_live_generation(slot, chosen.record.generation));
  const StoreBlock record =
      encode_slot_record(key_, SlotRecord{owner, generation, key, SlotState::Live});
  const uint64_t offset = slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy));
  DZ_CHECK(write_record_at(path_, offset, record));
  auto back = DZ_TRY(read_block(path_, offset));
  auto r = slot_copy_valid(key_, back);
  if (!r || r->state != SlotState::Live || r->generation != generation)
    return fail(store_corrupt("write_live did not persist"));
  return generation;
}

Result<std::vector<uint64_t>, StorageError> AtomStore::write_live_batch(std::span<const LiveItem> items) {
  if (items.empty()) return std::vector<uint64_t>{};
  auto staged = DZ_TRY(stage_live_batch(items));
  DZ_CHECK(confirm_live_batch(path_, key_, staged));
  return std::move(staged.generations);
}

Result<AtomStore::StagedBatch, StorageError> AtomStore::stage_live_batch(std::span<const LiveItem> items) {
  StagedBatch staged;
  if (items.empty()) return staged;
  std::vector<uint64_t>& generations = staged.generations;
  generations.reserve(items.size());
  // The records go out as one write per run of adjacent slots: between two
  // written copies lie only copies the slots chose, which no item of the
  // batch writes, so they are rewritten with the bytes just read and every
  // write leaves the file as the single records, written in batch order,
  // would leave it, wherever it stops. `image` holds each slot of a run
  // whole (both copies); a slot read alone contributes its record only and
  // closes its run.
  std::vector<uint8_t> image;
  image.reserve(items.size() * kStoreSlotSize);
  struct Span {
    uint64_t offset;
    size_t begin, end;  // within `image`
  };
  std::vector<Span> spans;
  bool run_open = false;
  // The new records, and where each goes in `image`.
  std::vector<SlotRecord> records;
  std::vector<size_t> places;
  records.reserve(items.size());
  places.reserve(items.size());
  uint64_t marker_offset = 0;
  {
    auto f = DZ_TRY(open_regular(path_, false));
    // A batch's slots mostly come in runs (a growth hands them out in order):
    // each run of consecutive slots is read at once and its copies' tags
    // checked together. A slot outside the run read, or a run that came up
    // short, is read alone for its exact error.
    std::vector<uint8_t> run;
    std::vector<std::optional<ChosenSlot>> run_choices;
    uint32_t run_first = 0, run_slots = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const LiveItem& item = items[i];
      if (item.slot - run_first >= run_slots && item.slot < slot_count_) {
        size_t len = 1;
        while (i + len < items.size() && len < kRunReadSlots && items[i + len].slot == item.slot + len &&
               items[i + len].slot < slot_count_)
          ++len;
        run.resize(len * kStoreSlotSize);
        auto got = read_run_at(f, slot_copy_offset(item.slot, 0), run);
        run_first = item.slot;
        run_slots = got ? static_cast<uint32_t>(*got / kStoreSlotSize) : 0;
        run_choices = pick_valid_run_copies(key_, run, run_slots);
      }
      const bool in_run = item.slot - run_first < run_slots;
      const uint32_t index = item.slot - run_first;
      // A run slot without a valid copy is chosen again alone for its error.
      auto choice = [&]() -> Result<ChosenSlot, StorageError> {
        if (!in_run) return read_slot(f, item.slot);
        if (run_choices[index]) return *run_choices[index];
        return run_slot(run, index, item.slot);
      };
      auto chosen = DZ_TRY(choice());
      auto generation = DZ_TRY(next_live_generation(item.slot, chosen.record.generation));
      const auto copy = static_cast<uint8_t>(1 - chosen.copy);
      records.push_back(SlotRecord{item.owner, generation, item.wrapped_key, SlotState::Live});
      marker_offset = slot_copy_offset(item.slot, copy);
      generations.push_back(generation);

      const size_t base = image.size();
      const size_t at = in_run ? base + size_t{kStoreBlockSize} * copy : base;
      if (in_run) {
        const auto whole = std::span<const uint8_t>(run).subspan(size_t{index} * kStoreSlotSize, kStoreSlotSize);
        image.insert(image.end(), whole.begin(), whole.end());
      } else {
        image.resize(base + kStoreBlockSize);
      }
      places.push_back(at);
      if (run_open && in_run && item.slot == items[i - 1].slot + 1) {
        spans.back().end = at + kStoreBlockSize;
      } else {
        spans.push_back(Span{marker_offset, at, at + kStoreBlockSize});
      }
      run_open = in_run;
    }
  }
  const std::vector<StoreBlock> encoded = encode_slot_records(key_, records);
  for (size_t i = 0; i < encoded.size(); ++i)
    std::copy(encoded[i].begin(), encoded[i].end(), image.begin() + static_cast<ptrdiff_t>(places[i]));
  std::vector<StoreRun> writes;
  writes.reserve(spans.size());
  for (const Span& s : spans)
    writes.push_back(StoreRun{s.offset, std::span<const uint8_t>(image).subspan(s.begin, s.end - s.begin)});
  DZ_CHECK(write_runs_unsynced(path_, writes));
  staged.marker_offset = marker_offset;
  return staged;
}

Result<void, StorageError> AtomStore::confirm_live_batch(const fs::path& path, const Key32& mac_key,
                                                         const StagedBatch& staged) {
  if (staged.generations.empty()) return {};
  DZ_CHECK(sync_store_file(path));
  auto back = DZ_TRY(read_block(path, staged.marker_offset));
  auto r = slot_copy_valid(mac_key, back);
  if (!r || r->state != SlotState::Live || r->generation != staged.generations.back())
    return fail(store_corrupt("write_live_batch marker slot did not persist"));
  return {};
}

Result<void, StorageError> AtomStore::tombstone_slot(uint32_t slot, uint64_t expected_owner,
                                                     uint64_t expected_generation) {
  auto chosen = DZ_TRY(read_slot_checked(slot));
  const SlotRecord& r = chosen.record;
  switch (r.state) {
    case SlotState::Free:
      return fail(store_corrupt(slot_msg("forget of atom slot ", slot, " which holds no live key")));
    case SlotState::Tombstone:
      if (expected_generation == kMaxGeneration)
        return fail(store_corrupt(slot_msg("atom slot ", slot, " generation cannot advance past ") +
                                  to_string(expected_generation)));
      if (r.generation > expected_generation) {
        DZ_CHECK(scrub_sibling_copy(slot, r.generation, chosen.copy));
        push_free_slot(slot, r.generation);
        return {};
      }
      return fail(store_corrupt(slot_msg("atom slot ", slot, " is tombstoned at gen ") + to_string(r.generation) +
                                " before " + to_string(expected_generation + 1)));
    case SlotState::Live:
      break;
  }
  if (r.owner != expected_owner)
    return fail(store_corrupt(slot_msg("atom slot ", slot, " holds atom ") + to_string(r.owner) + " not " +
                              to_string(expected_owner)));
  if (r.generation != expected_generation)
    return fail(store_corrupt(slot_msg("atom slot ", slot, " holds atom ") + to_string(r.owner) + " at gen " +
                              to_string(r.generation) + " not " + to_string(expected_generation)));
  if (r.generation == kMaxGeneration) return fail(store_corrupt(slot_msg("atom slot ", slot, " generation overflow")));

  const uint64_t next = r.generation + 1;
  const StoreBlock tomb = encode_tombstone(key_, next);
  const uint64_t chosen_offset = slot_copy_offset(slot, chosen.copy);
  DZ_CHECK(write_record_at(path_, chosen_offset, tomb));
  auto back = DZ_TRY(read_block(path_, chosen_offset));
  if (!is_tombstone_of(key_, back, next))
    return fail(store_corrupt(slot_msg("tombstone of atom slot ", slot, " did not persist")));
  DZ_CHECK(write_record_at(path_, slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy)), tomb));
  push_free_slot(slot, next);
  return {};
}

Result<std::vector<SlotErasure>, StorageError> AtomStore::tombstone_batch(std::span<const KeyBinding> bindings,
                                                                         SiblingTombstones* later) {
  {
    std::unordered_set<uint32_t> seen;
    for (const auto& b : bindings)
      if (!seen.insert(b.key_slot).second)
        return fail(store_corrupt(slot_msg("duplicate atom slot ", b.key_slot, " in tombstone batch")));
  }
  std::vector<std::pair<uint64_t, StoreBlock>> chosen_writes, sibling_writes;
  std::vector<SlotErasure> erasures;
  {
    auto f = DZ_TRY(open_regular(path_, false));
    for (const auto& b : bindings) {
      const uint32_t slot = b.key_slot;
      const auto expected = static_cast<uint64_t>(b.key_generation);
      auto chosen = DZ_TRY(read_slot(f, slot));
      const SlotRecord& r = chosen.record;
      if (r.state == SlotState::Free)
        return fail(store_corrupt(slot_msg("forget of atom slot ", slot, " which holds no live key")));
      if (r.state == SlotState::Tombstone) {
        if (expected == kMaxGeneration)
          return fail(store_corrupt(slot_msg("atom slot ", slot, " generation cannot advance past ") +
                                    to_string(expected)));
        if (r.generation > expected) {
          DZ_CHECK(scrub_sibling_copy(slot, r.generation, chosen.copy));
          push_free_slot(slot, r.generation);
          continue;
        }
        return fail(store_corrupt(slot_msg("atom slot ", slot, " is tombstoned at gen ") +
                                  to_string(r.generation) + " before " + to_string(expected + 1)));
      }
      if (r.owner != static_cast<uint64_t>(b.atom_id)) continue;  // the slot was reused by another atom
      if (r.generation != expected)
        return fail(store_corrupt(slot_msg("atom slot ", slot, " holds atom ") + to_string(r.owner) +
                                  " at gen " + to_string(r.generation) + " not " + to_string(expected)));
      if (r.generation == kMaxGeneration)
        return fail(store_corrupt(slot_msg("atom slot ", slot, " generation overflow")));
      const uint64_t next = r.generation + 1;
      const StoreBlock tomb = encode_tombstone(key_, next);
      chosen_writes.emplace_back(slot_copy_offset(slot, chosen.copy), tomb);
      sibling_writes.emplace_back(slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy)), tomb);
      erasures.push_back(SlotErasure{b.atom_id, r.generation, slot, next});
    }
  }
  if (erasures.empty()) return erasures;

  DZ_CHECK(write_records(path_, chosen_writes));
  {
    auto f = DZ_TRY(open_regular(path_, false));
    for (size_t i = 0; i < chosen_writes.size(); ++i) {
      auto back = DZ_TRY(read_block_at(f, chosen_writes[i].first));
      if (!is_tombstone_of(key_, back, erasures[i].new_generation))
        return fail(store_corrupt("tombstone_batch slot at offset " + to_string(chosen_writes[i].first) +
                                  " did not persist"));
    }
  }
  if (later != nullptr) {
    *later = SiblingTombstones{path_, std::move(sibling_writes), erasures};
    return erasures;
  }
  DZ_CHECK(write_records(path_, sibling_writes));
  for (const auto& e : erasures) push_free_slot(e.slot, e.new_generation);
  return erasures;
}

Result<void, StorageError> AtomStore::release_reserved_slot(uint32_t slot, uint64_t expected_owner) {
  auto chosen = DZ_TRY(read_slot_checked(slot));
  const SlotRecord& r = chosen.record;
  if (r.state == SlotState::Live) {
    if (r.owner != expected_owner)
      return fail(store_corrupt(slot_msg("reserved atom slot ", slot, " changed owner from ") +
                                to_string(expected_owner) + " to " + to_string(r.owner)));
    return tombstone_slot(slot, r.owner, r.generation);
  }
  if (r.state == SlotState::Tombstone) {
    DZ_CHECK(scrub_sibling_copy(slot, r.generation, chosen.copy));
    push_free_slot(slot, r.generation);
    return {};
  }
  if (r.generation == kMaxGeneration)
    return fail(store_corrupt(slot_msg("atom slot ", slot, " generation overflow during reservation cleanup")));
  // The failed write may already have handed out generation + 1: burning it
  // with a tombstone means no later live record can carry it.
  const uint64_t next = r.generation + 1;
  const StoreBlock tomb = encode_tombstone(key_, next);
  DZ_CHECK(write_record_at(path_, slot_copy_offset(slot, chosen.copy), tomb));
  DZ_CHECK(write_record_at(path_, slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy)), tomb));
  for (uint8_t copy : {uint8_t{0}, uint8_t{1}}) {
    auto back = DZ_TRY(read_block(path_, slot_copy_offset(slot, copy)));
    if (!is_tombstone_of(key_, back, next))
      return fail(store_corrupt(slot_msg("cleanup of reserved atom slot ", slot, " did not persist")));
  }
  push_free_slot(slot, next);
  return {};
}

Result<void, StorageError> AtomStore::scrub_sibling_copy(uint32_t slot, uint64_t generation, uint8_t chosen_copy) {
  const uint64_t offset = slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen_copy));
  auto sibling = DZ_TRY(read_block(path_, offset));
  if (is_valid_tombstone(key_, sibling)) return {};
  DZ_CHECK(write_record_at(path_, offset, encode_tombstone(key_, generation)));
  auto back = DZ_TRY(read_block(path_, offset));
  if (!is_valid_tombstone(key_, back))
    return fail(store_corrupt(slot_msg("sibling scrub of atom slot ", slot, " did not persist")));
  return {};
}

Result<std::vector<SlotResult>, StorageError> AtomStore::read_slots(std::span<const uint32_t> slots) const {
  auto f = DZ_TRY(open_regular(path_, false));
  return read_many_slots(f, key_, slot_count_, slots);
}

Result<uint32_t, StorageError> AtomStore::read_header(const FileDesc& f, uint64_t file_id, const Key32& mac_key) {
  auto a = DZ_TRY(read_block_at(f, 0));
  auto b = DZ_TRY(read_block_at(f, kStoreBlockSize));
  auto header = pick_valid_header(mac_key, kAtomStoreMagic, file_id, a, b);
  if (!header) return fail(store_corrupt("no valid atom-store header copy (wrong key or corrupt store)"));
  auto length = DZ_TRY(file_size(f));
  return static_cast<uint32_t>(std::min<uint64_t>(header->slot_count, length / kStoreSlotSize - 1));
}

Result<std::vector<SlotResult>, StorageError> AtomStore::read_slots_readonly(const fs::path& path, uint64_t file_id,
                                                                             const Key32& mac_key,
                                                                             std::span<const uint32_t> slots) {
  auto f = DZ_TRY(open_regular(path, false));
  auto count = DZ_TRY(read_header(f, file_id, mac_key));
  return read_many_slots(f, mac_key, count, slots);
}

Result<bool, StorageError> AtomStore::read_slot_readonly(const FileDesc& f, uint32_t slot_count, const Key32& mac_key,
                                                         const KeyBinding& binding) {
  if (binding.key_slot >= slot_count) return false;
  auto a = DZ_TRY(read_block_at(f, slot_copy_offset(binding.key_slot, 0)));
  auto b = DZ_TRY(read_block_at(f, slot_copy_offset(binding.key_slot, 1)));
  auto chosen = DZ_TRY(choose(mac_key, binding.key_slot, a, b));
  const SlotRecord& r = chosen.record;
  return r.state == SlotState::Live && r.owner == static_cast<uint64_t>(binding.atom_id) &&
         r.generation == static_cast<uint64_t>(binding.key_generation);
}

}  // namespace dz::core
