// Checks of a file header's commit slots against keys that are not yet
// proven to belong to the file (at open, and when a key is restored from a
// backup).
#pragma once

#include <span>

#include "storage/crypto/keys.hpp"
#include "storage/io/commit_slot.hpp"

namespace dz::core::CommitSlots {

// True when some slot carries this key check and is usable under the MAC key
// and the policy (`CommitSlot::usable`).
bool any_matches_key_check(std::span<const storage::CommitRecord> slots, const storage::Tag32& key_check,
                           bool sealed_required, const storage::Key32& slot_mac_key);
// True when every slot would be usable on a file that requires sealed slots.
bool all_seals_verify(std::span<const storage::CommitRecord> slots, const storage::Key32& slot_mac_key);
// True when sealed slots are required and some slot is an intact legacy one
// (`CommitSlot::downgrade_evidence`): a header the open refuses as
// downgraded.
bool downgraded(std::span<const storage::CommitRecord> slots, bool sealed_required);
// True when some slot passes its checksum: the header holds a readable
// commit whose key check can be compared.
bool any_checksum_ok(std::span<const storage::CommitRecord> slots);

}  // namespace dz::core::CommitSlots
