#include "core/commit_slots.hpp"

namespace dz::core::CommitSlots {

using storage::CommitRecord;
using storage::SealState;

namespace {

bool readable(const CommitRecord& slot) {
  return slot.seal_state != SealState::UnknownFormat && storage::CommitSlot::checksum_ok(slot);
}

}  // namespace

bool any_matches_key_check(std::span<const CommitRecord> slots, const storage::Tag32& key_check, bool sealed_required,
                           const storage::Key32& slot_mac_key) {
  for (const CommitRecord& slot : slots) {
    if (!readable(slot) || !storage::tags_equal_ct(slot.key_check, key_check)) continue;
    const bool sealed = slot.seal_state == SealState::Sealed;
    if (sealed_required && !sealed) continue;
    if (!sealed || storage::CommitSlot::verify_mac(slot, slot_mac_key)) return true;
  }
  return false;
}

bool all_seals_verify(std::span<const CommitRecord> slots, const storage::Key32& slot_mac_key) {
  for (const CommitRecord& slot : slots)
    if (slot.seal_state != SealState::Sealed || !readable(slot) || !storage::CommitSlot::verify_mac(slot, slot_mac_key))
      return false;
  return true;
}

bool any_checksum_ok(std::span<const CommitRecord> slots) {
  for (const CommitRecord& slot : slots)
    if (readable(slot)) return true;
  return false;
}

}  // namespace dz::core::CommitSlots
