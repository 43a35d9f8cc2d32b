// The region key store: the wrapped key of every sealed memory region, one
// slot per region, in the same layout as the atom key store. Erasing a
// region's slot destroys every atom of the region at once, since the keys
// that wrap its atom keys derive from the region key. Regions are few, so
// every operation reads the whole file afresh instead of keeping an index.
//
// All calls run under the database handle's region-store mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/store_record.hpp"

namespace dz::core {

struct LiveRegionSlot {
  uint64_t region_id = 0;
  uint32_t slot = 0;
  uint64_t generation = 0;
  bool operator==(const LiveRegionSlot&) const = default;
};

class RegionStore {
 public:
  static constexpr uint32_t kGrowthSlots = 64;

  static Result<RegionStore, StorageError> open(const std::filesystem::path& path, uint64_t file_id,
                                                const Key32& mac_key, bool create);

  // Stores a new region key in the lowest reusable slot (growing when none
  // is), into that slot's older copy, read back; cleans the slot when the
  // write fails. Returns (slot, generation).
  Result<std::pair<uint32_t, uint64_t>, StorageError> store_key(uint64_t region_id, const WrappedKey& key);
  Result<void, StorageError> tombstone_slot(uint32_t slot, uint64_t region_id, uint64_t generation);
  Result<void, StorageError> scrub_sibling_copy(std::span<const uint8_t> file, uint32_t slot, uint64_t generation,
                                                uint8_t chosen_copy);
  // Every live slot in slot order.
  Result<std::vector<LiveRegionSlot>, StorageError> list_live() const;

  static Result<ChosenSlot, StorageError> read_slot(const Key32& mac_key, uint32_t slot, std::span<const uint8_t> a,
                                                    std::span<const uint8_t> b);
  Result<std::vector<SlotResult>, StorageError> read_slots(std::span<const uint32_t> slots) const;
  static Result<std::vector<SlotResult>, StorageError> read_slots_readonly(const std::filesystem::path& path,
                                                                           uint64_t file_id, const Key32& mac_key,
                                                                           std::span<const uint32_t> slots);

  const std::filesystem::path& path() const { return path_; }
  uint32_t slot_count() const { return slot_count_; }

 private:
  RegionStore(std::filesystem::path path, uint64_t file_id, const Key32& mac_key, uint32_t slot_count)
      : path_(std::move(path)), file_id_(file_id), key_(mac_key), slot_count_(slot_count) {}

  Result<ChosenSlot, StorageError> choose_in(std::span<const uint8_t> file, uint32_t slot) const;
  Result<uint32_t, StorageError> find_or_grow();
  Result<uint64_t, StorageError> write_live(uint32_t slot, uint64_t region_id, const WrappedKey& key);
  Result<void, StorageError> clean_taken_slot(uint32_t slot, uint64_t region_id);

  std::filesystem::path path_;
  uint64_t file_id_ = 0;
  Key32 key_;
  uint32_t slot_count_ = 0;
};

}  // namespace dz::core
