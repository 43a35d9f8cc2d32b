#include "core/slot_copies.hpp"

#include <cstring>

#include "base/le.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::core {

namespace {
constexpr size_t kSlotTagOffset = 60;
}  // namespace

std::optional<SlotRecord> decode_verified_slot(std::span<const uint8_t> copy) {
  const uint32_t state = load_u32(copy.data());
  if (state > 2) return std::nullopt;
  SlotRecord r;
  r.state = static_cast<SlotState>(state);
  r.owner = load_u64(copy.data() + 4);
  r.generation = load_u64(copy.data() + 12);
  std::memcpy(r.wrapped_key.data(), copy.data() + 20, r.wrapped_key.size());
  return r;
}

std::vector<std::optional<ChosenSlot>> pick_valid_copies(const Key32& mac_key, std::span<const uint8_t> image,
                                                         uint32_t count) {
  const storage::HmacLanes lanes(mac_key.span(), {});
  std::vector<storage::HmacLanes::Parts> messages(size_t{count} * 2);
  for (uint32_t slot = 0; slot < count; ++slot) {
    for (uint8_t copy = 0; copy < 2; ++copy) {
      messages[size_t{slot} * 2 + copy].body = image.subspan(slot_copy_offset(slot, copy), kSlotTagOffset);
    }
  }
  std::vector<storage::Tag32> tags(messages.size());
  lanes.tag_many(messages, tags);
  auto valid = [&](uint32_t slot, uint8_t copy) -> std::optional<SlotRecord> {
    const auto block = image.subspan(slot_copy_offset(slot, copy), kStoreBlockSize);
    if (!storage::tags_equal_ct(tags[size_t{slot} * 2 + copy], block.subspan(kSlotTagOffset).first<32>())) {
      return std::nullopt;
    }
    return decode_verified_slot(block);
  };
  std::vector<std::optional<ChosenSlot>> out(count);
  for (uint32_t slot = 0; slot < count; ++slot) {
    // As pick_valid_copy: with both valid, B wins only with a strictly
    // higher generation.
    const auto ra = valid(slot, 0);
    const auto rb = valid(slot, 1);
    if (ra && rb) {
      out[slot] = ra->generation < rb->generation ? ChosenSlot{*rb, 1} : ChosenSlot{*ra, 0};
    } else if (ra) {
      out[slot] = ChosenSlot{*ra, 0};
    } else if (rb) {
      out[slot] = ChosenSlot{*rb, 1};
    }
  }
  return out;
}

}  // namespace dz::core
