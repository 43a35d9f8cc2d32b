// Whether a database file is shorter than the commit it would be opened at.
// A page that lies past the file's end would read as zero bytes and be
// reported as tampered with; a cut-off file is said to be one instead.
//
// Judged before the file is mapped (mapping grows a short file with zero
// bytes) on the commit the open would choose, by the open's own slot test
// (`CommitSlot::usable` under the same slot policy): the active slot when it
// is usable, else the other one when it is. A file the open refuses before
// it chooses (an intact legacy slot where sealed slots are required, or no
// usable slot) is left to the open to name. Only pages every commit has
// written are compared with the length: its main root, its catalog root,
// the head of its pending-free list and its named tables' roots. A page past
// the end beyond those can be one that was allocated and freed again without
// being written, which a healthy file may lack; a page within the length
// whose MAC fails is still reported as tampered with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "storage/crypto/keys.hpp"
#include "storage/io/commit_slot.hpp"

namespace dz::core {

// The first page of the chosen commit whose frame ends past `file_length`,
// or nothing when none does (or the open would choose no slot: it says
// why). `sealed_required` is the open's policy: the file's slot-policy bit
// or the caller's own requirement.
std::optional<storage::PageId> page_past_end(std::span<const storage::CommitRecord> slots, uint8_t active_slot,
                                             bool sealed_required, const storage::Key32& slot_mac_key,
                                             uint64_t file_length);

}  // namespace dz::core
