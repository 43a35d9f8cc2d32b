// The record layout shared by the atom and region key stores: a 1024-byte
// header area and one 1024-byte block per slot, every record kept twice (copy
// A, copy B) as 512-byte blocks, each authenticated with the key-store MAC
// key. A reader takes the valid copy with the higher generation, so writing
// one whole copy at a time keeps a slot readable across any crash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::core {

using storage::Key32;
using storage::StorageError;
using storage::WrappedKey;

inline constexpr size_t kStoreBlockSize = 512;
inline constexpr uint64_t kStoreHeaderArea = 1024;
inline constexpr uint64_t kStoreSlotSize = 1024;
// Key generations are bound as signed 64-bit values: a slot whose generation
// reached this value can never be bound again and is retired.
inline constexpr uint64_t kRetiredGeneration = 0x7FFF'FFFF'FFFF'FFFFull;
inline constexpr uint64_t kMaxGeneration = UINT64_MAX;
inline constexpr uint32_t kAtomStoreMagic = 0x41544D53;    // 'ATMS'
inline constexpr uint32_t kRegionStoreMagic = 0x52474E53;  // 'RGNS'

using StoreBlock = std::array<uint8_t, kStoreBlockSize>;

enum class SlotState : uint32_t { Free = 0, Live = 1, Tombstone = 2 };

struct SlotRecord {
  uint64_t owner = 0;
  uint64_t generation = 0;
  WrappedKey wrapped_key{};
  SlotState state = SlotState::Free;
  bool operator==(const SlotRecord&) const = default;
};

// One slot of a batch read: its record, or why it could not be read.
using SlotResult = Result<SlotRecord, StorageError>;

// A key erased by a tombstone batch; the memory engine turns these into the
// user-visible erasure receipt.
struct SlotErasure {
  int64_t atom_id = 0;
  uint64_t old_generation = 0;
  uint32_t slot = 0;
  uint64_t new_generation = 0;
  bool operator==(const SlotErasure&) const = default;
};

// What an encrypted atom's row records about its key: the slot and the
// generation that was live when the atom was written.
struct KeyBinding {
  int64_t atom_id = 0;
  uint32_t key_slot = 0;
  int64_t key_generation = 0;
};

struct StoreHeader {
  uint32_t slot_count = 0;
  uint64_t generation = 0;
};

// A decoded slot and the copy it came from (0 = A, 1 = B).
struct ChosenSlot {
  SlotRecord record;
  uint8_t copy = 0;
};

inline constexpr uint64_t slot_copy_offset(uint32_t slot, uint8_t copy) {
  return kStoreHeaderArea + kStoreSlotSize * slot + kStoreBlockSize * copy;
}
inline constexpr uint64_t store_file_length(uint32_t slot_count) {
  return kStoreHeaderArea + kStoreSlotSize * slot_count;
}

StoreBlock encode_slot_record(const Key32& mac_key, const SlotRecord& record);
StoreBlock encode_tombstone(const Key32& mac_key, uint64_t generation);
StoreBlock encode_store_header(const Key32& mac_key, uint32_t magic, uint64_t file_id,
                               const StoreHeader& header);

// The decoded record when the copy's tag verifies and its state is known.
std::optional<SlotRecord> slot_copy_valid(const Key32& mac_key, std::span<const uint8_t> copy);
// Whether the copy is a valid tombstone (of any generation).
bool is_valid_tombstone(const Key32& mac_key, std::span<const uint8_t> copy);
std::optional<StoreHeader> header_copy_valid(const Key32& mac_key, uint32_t magic,
                                             uint64_t file_id, std::span<const uint8_t> copy);

// The copy choice: with both valid, B wins only with a strictly higher
// generation; none when neither copy is valid.
std::optional<ChosenSlot> pick_valid_copy(const Key32& mac_key, std::span<const uint8_t> a,
                                          std::span<const uint8_t> b);
std::optional<StoreHeader> pick_valid_header(const Key32& mac_key, uint32_t magic,
                                             uint64_t file_id, std::span<const uint8_t> a,
                                             std::span<const uint8_t> b);
// The higher generation among the valid header copies.
std::optional<uint64_t> highest_header_generation(const Key32& mac_key, uint32_t magic,
                                                  uint64_t file_id, std::span<const uint8_t> a,
                                                  std::span<const uint8_t> b);

// A whole new store: header in both copies, every slot free in both copies.
std::vector<uint8_t> new_store_image(const Key32& mac_key, uint32_t magic, uint64_t file_id,
                                     uint32_t slot_count);
// `count` free slots in both copies, as a growth appends them.
std::vector<uint8_t> free_slots_image(const Key32& mac_key, uint32_t count);

// The record of a copy choice, or its error.
SlotResult record_of(Result<ChosenSlot, StorageError> chosen);

inline StorageError store_corrupt(std::string text) {
  return StorageError::region_store_corrupt(std::move(text));
}

}  // namespace dz::core
