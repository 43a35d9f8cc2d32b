#include "core/slot_copies.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::core {

namespace {
constexpr size_t kGenerationOffset = 12;
constexpr size_t kSlotTagOffset = 60;
}  // namespace

std::optional<SlotRecord> decode_verified_slot(std::span<const uint8_t> copy) {
  const uint32_t state = load_u32(copy.data());
  if (state > 2) return std::nullopt;
  SlotRecord r;
  r.state = static_cast<SlotState>(state);
  r.owner = load_u64(copy.data() + 4);
  r.generation = load_u64(copy.data() + kGenerationOffset);
  std::memcpy(r.wrapped_key.data(), copy.data() + 20, r.wrapped_key.size());
  return r;
}

namespace {

std::atomic<uint64_t> g_tags_checked{0};

// The choice of `count` slots whose first copy lies at `first` in `image`,
// into `out`.
// A slot takes the copy whose stored generation is higher (A on a tie) once
// its tag verifies, whatever the other copy holds: with both valid that is
// the higher generation's copy, with the other invalid it is the only valid
// one. Only when that copy fails is the other one's tag computed, so a sound
// store costs one tag per slot.
void pick_stretch(const Key32& mac_key, std::span<const uint8_t> image, uint64_t first, uint32_t count,
                  std::span<std::optional<ChosenSlot>> out) {
  auto block = [&](uint32_t slot, uint8_t copy) {
    return image.subspan(first + kStoreSlotSize * slot + kStoreBlockSize * copy, kStoreBlockSize);
  };
  const storage::HmacLanes lanes(mac_key.span(), {});
  // The copies of `wanted` in the order given, each verified and decoded.
  auto check = [&](std::span<const std::pair<uint32_t, uint8_t>> wanted) {
    std::vector<storage::HmacLanes::Parts> messages(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i)
      messages[i].body = block(wanted[i].first, wanted[i].second).first(kSlotTagOffset);
    std::vector<storage::Tag32> tags(wanted.size());
    lanes.tag_many(messages, tags);
    g_tags_checked.fetch_add(wanted.size(), std::memory_order_relaxed);
    std::vector<std::optional<SlotRecord>> records(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      const auto b = block(wanted[i].first, wanted[i].second);
      if (storage::tags_equal_ct(tags[i], b.subspan(kSlotTagOffset).first<32>())) records[i] = decode_verified_slot(b);
    }
    return records;
  };

  std::vector<std::pair<uint32_t, uint8_t>> preferred(count);
  for (uint32_t slot = 0; slot < count; ++slot) {
    const uint64_t generation_a = load_u64(block(slot, 0).data() + kGenerationOffset);
    const uint64_t generation_b = load_u64(block(slot, 1).data() + kGenerationOffset);
    preferred[slot] = {slot, static_cast<uint8_t>(generation_a < generation_b ? 1 : 0)};
  }
  const std::vector<std::optional<SlotRecord>> first_choice = check(preferred);
  std::vector<std::pair<uint32_t, uint8_t>> fallback;
  for (uint32_t slot = 0; slot < count; ++slot) {
    if (first_choice[slot]) {
      out[slot] = ChosenSlot{*first_choice[slot], preferred[slot].second};
    } else {
      fallback.emplace_back(slot, static_cast<uint8_t>(1 - preferred[slot].second));
    }
  }
  const std::vector<std::optional<SlotRecord>> second_choice = check(fallback);
  for (size_t i = 0; i < fallback.size(); ++i)
    if (second_choice[i]) out[fallback[i].first] = ChosenSlot{*second_choice[i], fallback[i].second};
}

// Slots chosen per pool index: a stretch's tags outweigh handing it over.
constexpr uint32_t kStretchSlots = 256;

// Each slot's choice depends on its own copies alone, so a store of several
// stretches is chosen a stretch per pool index, to the same choices and the
// same tag count. The pool is used only when free: the key stores call this
// under their locks, which must never wait behind another caller's job.
std::vector<std::optional<ChosenSlot>> pick_from(const Key32& mac_key, std::span<const uint8_t> image, uint64_t first,
                                                 uint32_t count) {
  std::vector<std::optional<ChosenSlot>> out(count);
  const uint32_t stretches = (count + kStretchSlots - 1) / kStretchSlots;
  auto pick = [&](size_t s) {
    const uint32_t begin = static_cast<uint32_t>(s) * kStretchSlots;
    const uint32_t n = std::min(kStretchSlots, count - begin);
    pick_stretch(mac_key, image, first + uint64_t{kStoreSlotSize} * begin, n, std::span(out).subspan(begin, n));
  };
  if (stretches >= 2) {
    ThreadPool::global().run_if_free(stretches, pick);
  } else if (stretches == 1) {
    pick(0);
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

uint64_t slot_copy_tags_checked() { return g_tags_checked.load(std::memory_order_relaxed); }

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
