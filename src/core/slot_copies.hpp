// The copy choice of many slots at once: opening or reconciling a key store
// chooses a copy for every slot (the second copy's tag is checked only where
// the first one fails), and a batch of live keys checks its slots' copies
// and tags its new records; those tags (HMAC-SHA256 of one length under one
// key) are computed sixteen side by side where the processor allows, one by
// one elsewhere, to the same tags.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/store_record.hpp"

namespace dz::core {

// The record a copy holds once its tag has verified; none when its state
// is unknown.
std::optional<SlotRecord> decode_verified_slot(std::span<const uint8_t> copy);

// `pick_valid_copy` of the two copies of each slot in [0, count) of a store
// image; slot i's copies must lie within `image`.
std::vector<std::optional<ChosenSlot>> pick_valid_copies(const Key32& mac_key, std::span<const uint8_t> image,
                                                         uint32_t count);
// The same for `count` whole slots read from the file in a row: slot i's
// copies at 1024 × i and 1024 × i + 512 of `run`.
std::vector<std::optional<ChosenSlot>> pick_valid_run_copies(const Key32& mac_key, std::span<const uint8_t> run,
                                                             uint32_t count);

// Slot copy tags the choices above computed in this process so far: tests
// bound the tags an operation checks by the difference.
uint64_t slot_copy_tags_checked();

// `encode_slot_record` of each record, their tags computed side by side.
std::vector<StoreBlock> encode_slot_records(const Key32& mac_key, std::span<const SlotRecord> records);

}  // namespace dz::core
