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

namespace {

// The choice of `count` slots whose first copy lies at `first` in `image`.
std::vector<std::optional<ChosenSlot>> pick_from(const Key32& mac_key, std::span<const uint8_t> image, uint64_t first,
                                                 uint32_t count) {
  auto offset = [&](uint32_t slot, uint8_t copy) { return first + kStoreSlotSize * slot + kStoreBlockSize * copy; };
  const storage::HmacLanes lanes(mac_key.span(), {});
  std::vector<storage::HmacLanes::Parts> messages(size_t{count} * 2);
  for (uint32_t slot = 0; slot < count; ++slot) {
    for (uint8_t copy = 0; copy < 2; ++copy) {
      messages[size_t{slot} * 2 + copy].body = image.subspan(offset(slot, copy), kSlotTagOffset);
    }
  }
  std::vector<storage::Tag32> tags(messages.size());
  lanes.tag_many(messages, tags);
  auto valid = [&](uint32_t slot, uint8_t copy) -> std::optional<SlotRecord> {
    const auto block = image.subspan(offset(slot, copy), kStoreBlockSize);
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

}  // namespace

std::vector<std::optional<ChosenSlot>> pick_valid_copies(const Key32& mac_key, std::span<const uint8_t> image,
                                                         uint32_t count) {
  return pick_from(mac_key, image, slot_copy_offset(0, 0), count);
}

std::vector<std::optional<ChosenSlot>> pick_valid_run_copies(const Key32& mac_key, std::span<const uint8_t> run,
                                                             uint32_t count) {
  return pick_from(mac_key, run, 0, count);
}

std::vector<StoreBlock> encode_slot_records(const Key32& mac_key, std::span<const SlotRecord> records) {
  std::vector<StoreBlock> blocks(records.size());
  std::vector<storage::HmacLanes::Parts> messages(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* b = blocks[i].data();
    blocks[i].fill(0);
    store_u32(b, static_cast<uint32_t>(records[i].state));
    store_u64(b + 4, records[i].owner);
    store_u64(b + 12, records[i].generation);
    std::memcpy(b + 20, records[i].wrapped_key.data(), records[i].wrapped_key.size());
    messages[i].body = std::span<const uint8_t>(b, kSlotTagOffset);
  }
  std::vector<storage::Tag32> tags(records.size());
  storage::HmacLanes(mac_key.span(), {}).tag_many(messages, tags);
  for (size_t i = 0; i < records.size(); ++i)
    std::memcpy(blocks[i].data() + kSlotTagOffset, tags[i].data(), tags[i].size());
  return blocks;
}

}  // namespace dz::core
