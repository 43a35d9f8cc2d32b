#include "core/region_store.hpp"

#include <algorithm>
#include <string>

#include "core/file_ops.hpp"
#include "core/store_io.hpp"

namespace dz::core {

namespace fs = std::filesystem;
using std::to_string;

namespace {

constexpr uint32_t kInitialSlots = 64;

std::string msg(const char* before, uint64_t n, const char* after) {
  return std::string(before) + to_string(n) + after;
}

bool is_tombstone_of(const Key32& key, std::span<const uint8_t> block, uint64_t generation) {
  auto r = slot_copy_valid(key, block);
  return r && r->state == SlotState::Tombstone && r->generation == generation;
}

std::span<const uint8_t> block_at(std::span<const uint8_t> file, uint64_t offset) {
  return file.subspan(offset, kStoreBlockSize);
}

}  // namespace

Result<ChosenSlot, StorageError> RegionStore::read_slot(const Key32& mac_key, uint32_t slot, std::span<const uint8_t> a,
                                                        std::span<const uint8_t> b) {
  auto chosen = pick_valid_copy(mac_key, a, b);
  if (!chosen) return fail(store_corrupt(msg("slot ", slot, " has no valid copy")));
  return *chosen;
}

Result<ChosenSlot, StorageError> RegionStore::choose_in(std::span<const uint8_t> file, uint32_t slot) const {
  if (file.size() < uint64_t{1024} * slot + 2048) return fail(store_corrupt(msg("slot ", slot, " out of bounds")));
  return read_slot(key_, slot, block_at(file, slot_copy_offset(slot, 0)), block_at(file, slot_copy_offset(slot, 1)));
}

Result<RegionStore, StorageError> RegionStore::open(const fs::path& path, uint64_t file_id, const Key32& mac_key,
                                                    bool create) {
  auto exists = DZ_TRY(store_exists(path));
  if (!exists) {
    if (!create)
      return fail(StorageError(IoError::custom(IoErrorKind::NotFound,
                                               "region key store '" + path.string() + "' is missing")));
    DZ_CHECK(create_store_file(path, new_store_image(mac_key, kRegionStoreMagic, file_id, kInitialSlots)));
    return RegionStore(path, file_id, mac_key, kInitialSlots);
  }
  auto bytes = DZ_TRY(read_store_file(path));
  if (bytes.size() < kStoreHeaderArea) return fail(store_corrupt("store smaller than header"));
  const std::span<const uint8_t> all(bytes);
  auto header = pick_valid_header(mac_key, kRegionStoreMagic, file_id, block_at(all, 0), block_at(all, kStoreBlockSize));
  if (!header) return fail(store_corrupt("no valid header copy (wrong key or corrupt store)"));
  const uint32_t usable =
      static_cast<uint32_t>(std::min<uint64_t>(header->slot_count, bytes.size() / kStoreSlotSize - 1));
  if (bytes.size() != store_file_length(usable)) DZ_CHECK(set_length_synced(path, store_file_length(usable)));
  RegionStore store(path, file_id, mac_key, usable);
  for (uint32_t i = 0; i < usable; ++i) {
    auto chosen = DZ_TRY(store.choose_in(bytes, i));
    if (chosen.record.state == SlotState::Tombstone)
      DZ_CHECK(store.scrub_sibling_copy(bytes, i, chosen.record.generation, chosen.copy));
  }
  return store;
}

Result<void, StorageError> RegionStore::scrub_sibling_copy(std::span<const uint8_t> file, uint32_t slot,
                                                           uint64_t generation, uint8_t chosen_copy) {
  const uint64_t offset = slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen_copy));
  if (file.size() >= offset + kStoreBlockSize && is_valid_tombstone(key_, block_at(file, offset))) return {};
  DZ_CHECK(write_record_at(path_, offset, encode_tombstone(key_, generation)));
  auto again = DZ_TRY(read_store_file(path_));
  if (again.size() < offset + kStoreBlockSize || !is_valid_tombstone(key_, block_at(again, offset)))
    return fail(store_corrupt(msg("sibling scrub of slot ", slot, " did not persist")));
  return {};
}

Result<void, StorageError> RegionStore::tombstone_slot(uint32_t slot, uint64_t region_id, uint64_t generation) {
  auto bytes = DZ_TRY(read_store_file(path_));
  auto chosen = DZ_TRY(choose_in(bytes, slot));
  const SlotRecord& r = chosen.record;
  if (r.state == SlotState::Free) return fail(store_corrupt(msg("forget of slot ", slot, " which holds no live key")));
  if (r.state == SlotState::Tombstone) {
    if (generation == kMaxGeneration)
      return fail(store_corrupt(msg("region slot ", slot, " generation cannot advance past ") + to_string(generation)));
    if (r.generation > generation) return scrub_sibling_copy(bytes, slot, r.generation, chosen.copy);
    return fail(store_corrupt(msg("region slot ", slot, " is tombstoned at gen ") + to_string(r.generation) +
                              " before " + to_string(generation + 1)));
  }
  if (r.owner != region_id)
    return fail(store_corrupt(msg("slot ", slot, " holds region ") + to_string(r.owner) + " not " +
                              to_string(region_id)));
  if (r.generation != generation)
    return fail(store_corrupt(msg("slot ", slot, " holds region ") + to_string(r.owner) + " at gen " +
                              to_string(r.generation) + " not " + to_string(generation)));
  if (r.generation == kMaxGeneration) return fail(store_corrupt(msg("region slot ", slot, " generation overflow")));
  const uint64_t next = r.generation + 1;
  const StoreBlock tomb = encode_tombstone(key_, next);
  const uint64_t chosen_offset = slot_copy_offset(slot, chosen.copy);
  DZ_CHECK(write_record_at(path_, chosen_offset, tomb));
  auto again = DZ_TRY(read_store_file(path_));
  if (again.size() < chosen_offset + kStoreBlockSize || !is_tombstone_of(key_, block_at(again, chosen_offset), next))
    return fail(store_corrupt(msg("tombstone of slot ", slot, " did not persist")));
  return write_record_at(path_, slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy)), tomb);
}

Result<uint32_t, StorageError> RegionStore::find_or_grow() {
  {
    auto bytes = DZ_TRY(read_store_file(path_));
    for (uint32_t i = 0; i < slot_count_; ++i) {
      auto chosen = DZ_TRY(choose_in(bytes, i));
      if (chosen.record.state != SlotState::Live && chosen.record.generation <= kRetiredGeneration - 1) return i;
    }
  }
  if (slot_count_ > 0xFFFFFFBFu) return fail(store_corrupt("region-store slot count overflow"));
  auto bytes = DZ_TRY(read_store_file(path_));
  if (bytes.size() < kStoreHeaderArea) return fail(store_corrupt("no valid header copy"));
  auto generation = highest_header_generation(key_, kRegionStoreMagic, file_id_, block_at(bytes, 0),
                                              block_at(bytes, kStoreBlockSize));
  if (!generation) return fail(store_corrupt("no valid header copy"));
  if (*generation == kMaxGeneration) return fail(store_corrupt("region-store header generation overflow"));
  // New slots go where the published ones end, over anything a torn
  // earlier growth left there.
  DZ_CHECK(write_growth_at(path_, store_file_length(slot_count_), free_slots_image(key_, kGrowthSlots)));
  const StoreBlock header = encode_store_header(key_, kRegionStoreMagic, file_id_,
                                                StoreHeader{slot_count_ + kGrowthSlots, *generation + 1});
  DZ_CHECK(write_record_at(path_, 0, header));
  DZ_CHECK(write_record_at(path_, kStoreBlockSize, header));
  const uint32_t taken = slot_count_;
  slot_count_ += kGrowthSlots;
  return taken;
}

Result<uint64_t, StorageError> RegionStore::write_live(uint32_t slot, uint64_t region_id, const WrappedKey& key) {
  auto bytes = DZ_TRY(read_store_file(path_));
  auto chosen = DZ_TRY(choose_in(bytes, slot));
  const uint64_t g = chosen.record.generation;
  if (g == kMaxGeneration) return fail(store_corrupt(msg("region slot ", slot, " generation overflow")));
  if (g + 1 > kRetiredGeneration)
    return fail(store_corrupt(msg("region slot ", slot, " generation exceeds the database binding range")));
  const uint64_t offset = slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy));
  DZ_CHECK(write_record_at(path_, offset, encode_slot_record(key_, SlotRecord{region_id, g + 1, key, SlotState::Live})));
  auto again = DZ_TRY(read_store_file(path_));
  auto r = again.size() >= offset + kStoreBlockSize ? slot_copy_valid(key_, block_at(again, offset)) : std::nullopt;
  if (!r || r->state != SlotState::Live || r->generation != g + 1)
    return fail(store_corrupt(msg("write_live of slot ", slot, " did not persist")));
  return g + 1;
}

Result<void, StorageError> RegionStore::clean_taken_slot(uint32_t slot, uint64_t region_id) {
  auto bytes = DZ_TRY(read_store_file(path_));
  auto chosen = DZ_TRY(choose_in(bytes, slot));
  const SlotRecord& r = chosen.record;
  if (r.state == SlotState::Live) {
    if (r.owner != region_id)
      return fail(store_corrupt(msg("reserved region slot ", slot, " changed owner from ") + to_string(region_id) +
                                " to " + to_string(r.owner)));
    return tombstone_slot(slot, region_id, r.generation);
  }
  if (r.state == SlotState::Tombstone) return scrub_sibling_copy(bytes, slot, r.generation, chosen.copy);
  if (r.generation == kMaxGeneration)
    return fail(store_corrupt(msg("region slot ", slot, " generation overflow during reservation cleanup")));
  const uint64_t next = r.generation + 1;
  const StoreBlock tomb = encode_tombstone(key_, next);
  DZ_CHECK(write_record_at(path_, slot_copy_offset(slot, chosen.copy), tomb));
  DZ_CHECK(write_record_at(path_, slot_copy_offset(slot, static_cast<uint8_t>(1 - chosen.copy)), tomb));
  auto again = DZ_TRY(read_store_file(path_));
  for (uint8_t copy : {uint8_t{0}, uint8_t{1}}) {
    const uint64_t offset = slot_copy_offset(slot, copy);
    if (again.size() < offset + kStoreBlockSize || !is_tombstone_of(key_, block_at(again, offset), next))
      return fail(store_corrupt(msg("cleanup of reserved region slot ", slot, " did not persist")));
  }
  return {};
}

Result<std::pair<uint32_t, uint64_t>, StorageError> RegionStore::store_key(uint64_t region_id, const WrappedKey& key) {
  auto slot = DZ_TRY(find_or_grow());
  auto written = write_live(slot, region_id, key);
  if (written) return std::pair{slot, *written};
  auto cleaned = clean_taken_slot(slot, region_id);
  if (cleaned) return fail(std::move(written).error());
  return fail(store_corrupt(written.error().display() + "; additionally failed to clean region slot " +
                            to_string(slot) + ": " + cleaned.error().display()));
}

Result<std::vector<LiveRegionSlot>, StorageError> RegionStore::list_live() const {
  auto bytes = DZ_TRY(read_store_file(path_));
  std::vector<LiveRegionSlot> out;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    auto chosen = DZ_TRY(choose_in(bytes, i));
    if (chosen.record.state == SlotState::Live) out.push_back({chosen.record.owner, i, chosen.record.generation});
  }
  return out;
}

namespace {

std::vector<SlotResult> read_each(const Key32& key, const FileDesc& f, uint32_t count, std::span<const uint32_t> slots) {
  std::vector<SlotResult> out;
  out.reserve(slots.size());
  for (uint32_t s : slots) {
    if (s >= count) {
      out.push_back(fail(store_corrupt(msg("slot ", s, " out of bounds"))));
      continue;
    }
    auto a = read_block_at(f, slot_copy_offset(s, 0));
    auto b = a ? read_block_at(f, slot_copy_offset(s, 1)) : a;
    if (!a || !b) {
      out.push_back(fail(std::move(!a ? a : b).error()));
      continue;
    }
    out.push_back(record_of(RegionStore::read_slot(key, s, *a, *b)));
  }
  return out;
}

}  // namespace

Result<std::vector<SlotResult>, StorageError> RegionStore::read_slots(std::span<const uint32_t> slots) const {
  auto f = DZ_TRY(open_regular(path_, false));
  return read_each(key_, f, slot_count_, slots);
}

Result<std::vector<SlotResult>, StorageError> RegionStore::read_slots_readonly(const fs::path& path, uint64_t file_id,
                                                                               const Key32& mac_key,
                                                                               std::span<const uint32_t> slots) {
  auto f = DZ_TRY(open_regular(path, false));
  auto a = DZ_TRY(read_block_at(f, 0));
  auto b = DZ_TRY(read_block_at(f, kStoreBlockSize));
  auto header = pick_valid_header(mac_key, kRegionStoreMagic, file_id, a, b);
  if (!header) return fail(store_corrupt("no valid header copy (wrong key or corrupt store)"));
  auto length = DZ_TRY(file_size(f));
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(header->slot_count, length / kStoreSlotSize - 1));
  return read_each(mac_key, f, count, slots);
}

}  // namespace dz::core
