#include "core/commit_slots.hpp"

namespace dz::core::CommitSlots {

using storage::CommitRecord;
namespace CommitSlot = storage::CommitSlot;

bool any_matches_key_check(std::span<const CommitRecord> slots, const storage::Tag32& key_check, bool sealed_required,
                           const storage::Key32& slot_mac_key) {
  for (const CommitRecord& slot : slots)
    if (storage::tags_equal_ct(slot.key_check, key_check) && CommitSlot::usable(slot, slot_mac_key, sealed_required))
      return true;
  return false;
}

bool all_seals_verify(std::span<const CommitRecord> slots, const storage::Key32& slot_mac_key) {
  for (const CommitRecord& slot : slots)
    if (!CommitSlot::usable(slot, slot_mac_key, /*sealed_required=*/true)) return false;
  return true;
}

bool downgraded(std::span<const CommitRecord> slots, bool sealed_required) {
  if (!sealed_required) return false;
  for (const CommitRecord& slot : slots)
    if (CommitSlot::downgrade_evidence(slot)) return true;
  return false;
}

bool any_checksum_ok(std::span<const CommitRecord> slots) {
  for (const CommitRecord& slot : slots)
    if (CommitSlot::checksum_ok(slot)) return true;
  return false;
}

}  // namespace dz::core::CommitSlots
