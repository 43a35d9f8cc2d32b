// The 512-byte file header: identification, frame geometry, two commit slots,
// the active-slot byte and the slot-policy byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/page_io.hpp"

namespace dz::storage {

inline constexpr uint32_t kFileMagic = 0x7B3E91D5;
inline constexpr uint32_t kFileFormatVersion = 1;
inline constexpr size_t kHeaderSize = 512;
inline constexpr uint64_t kActiveSlotByteOffset = 20;
inline constexpr uint64_t kSlotPolicyByteOffset = 21;
inline constexpr uint8_t kActiveSlotIndexBit = 0x01;
inline constexpr uint8_t kCommitInProgressBit = 0x02;
inline constexpr uint8_t kSealedSlotsRequiredBit = 0x01;

// The file offset of commit slot 0 or 1.
inline constexpr uint64_t commit_slot_offset(size_t slot) { return 32 + 240 * slot; }

using HeaderImage = std::array<uint8_t, kHeaderSize>;

struct FileHeader {
  std::array<CommitRecord, 2> slots;
  uint64_t file_id = 0;
  uint8_t active_slot_byte = 0;
  uint8_t slot_policy_byte = 0;

  bool sealed_slots_required() const { return (slot_policy_byte & kSealedSlotsRequiredBit) != 0; }

  static Result<FileHeader, StorageError> decode(std::span<const uint8_t, kHeaderSize> image);
  HeaderImage encode() const;

  // Raises the file's policy to sealed slots once both slots are sealed and
  // valid; true when the policy is (now) in force.
  static Result<bool, StorageError> mark_sealed_slots_required(PageIo& io, const Key32& mac_key);
};

// Grows the file ahead of a commit whose highest frame starts at `offset`,
// in steps that keep the number of growths small.
Result<void, StorageError> ensure_file_length(PageIo& io, uint64_t offset);

}  // namespace dz::storage
