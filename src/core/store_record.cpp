#include "core/store_record.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/le.hpp"
#include "core/slot_copies.hpp"

namespace dz::core {

namespace {

constexpr size_t kSlotTagOffset = 60;
constexpr size_t kHeaderTagOffset = 28;
constexpr uint32_t kStoreVersion = 1;

}  // namespace

StoreBlock encode_slot_record(const Key32& mac_key, const SlotRecord& record) {
  StoreBlock b{};
  store_u32(b.data(), static_cast<uint32_t>(record.state));
  store_u64(b.data() + 4, record.owner);
  store_u64(b.data() + 12, record.generation);
  std::memcpy(b.data() + 20, record.wrapped_key.data(), record.wrapped_key.size());
  const auto tag = storage::compute_store_mac(mac_key, std::span<const uint8_t>(b.data(), kSlotTagOffset));
  std::memcpy(b.data() + kSlotTagOffset, tag.data(), tag.size());
  return b;
}

StoreBlock encode_tombstone(const Key32& mac_key, uint64_t generation) {
  SlotRecord r;
  r.state = SlotState::Tombstone;
  r.generation = generation;
  return encode_slot_record(mac_key, r);
}

StoreBlock encode_store_header(const Key32& mac_key, uint32_t magic, uint64_t file_id,
                               const StoreHeader& header) {
  StoreBlock b{};
  store_u32(b.data(), magic);
  store_u32(b.data() + 4, kStoreVersion);
  store_u64(b.data() + 8, file_id);
  store_u32(b.data() + 16, header.slot_count);
  store_u64(b.data() + 20, header.generation);
  const auto tag = storage::compute_store_mac(mac_key, std::span<const uint8_t>(b.data(), kHeaderTagOffset));
  std::memcpy(b.data() + kHeaderTagOffset, tag.data(), tag.size());
  return b;
}

std::optional<SlotRecord> slot_copy_valid(const Key32& mac_key, std::span<const uint8_t> copy) {
  if (copy.size() < kStoreBlockSize) return std::nullopt;
  if (!storage::verify_store_mac(mac_key, copy.first(kSlotTagOffset),
                                 copy.subspan(kSlotTagOffset).first<32>()))
    return std::nullopt;
  return decode_verified_slot(copy);
}

bool is_valid_tombstone(const Key32& mac_key, std::span<const uint8_t> copy) {
  auto r = slot_copy_valid(mac_key, copy);
  return r && r->state == SlotState::Tombstone;
}

std::optional<StoreHeader> header_copy_valid(const Key32& mac_key, uint32_t magic,
                                             uint64_t file_id, std::span<const uint8_t> copy) {
  if (copy.size() < kStoreBlockSize) return std::nullopt;
  if (load_u32(copy.data()) != magic || load_u32(copy.data() + 4) != kStoreVersion) return std::nullopt;
  if (!storage::verify_store_mac(mac_key, copy.first(kHeaderTagOffset),
                                 copy.subspan(kHeaderTagOffset).first<32>()))
    return std::nullopt;
  if (load_u64(copy.data() + 8) != file_id) return std::nullopt;
  return StoreHeader{load_u32(copy.data() + 16), load_u64(copy.data() + 20)};
}

std::optional<ChosenSlot> pick_valid_copy(const Key32& mac_key, std::span<const uint8_t> a,
                                          std::span<const uint8_t> b) {
  auto ra = slot_copy_valid(mac_key, a);
  auto rb = slot_copy_valid(mac_key, b);
  if (ra && rb) {
    if (ra->generation < rb->generation) return ChosenSlot{*rb, 1};
    return ChosenSlot{*ra, 0};
  }
  if (ra) return ChosenSlot{*ra, 0};
  if (rb) return ChosenSlot{*rb, 1};
  return std::nullopt;
}

std::optional<StoreHeader> pick_valid_header(const Key32& mac_key, uint32_t magic, uint64_t file_id,
                                             std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto ha = header_copy_valid(mac_key, magic, file_id, a);
  auto hb = header_copy_valid(mac_key, magic, file_id, b);
  if (ha && hb) return ha->generation < hb->generation ? hb : ha;
  return ha ? ha : hb;
}

std::optional<uint64_t> highest_header_generation(const Key32& mac_key, uint32_t magic,
                                                  uint64_t file_id, std::span<const uint8_t> a,
                                                  std::span<const uint8_t> b) {
  auto ha = header_copy_valid(mac_key, magic, file_id, a);
  auto hb = header_copy_valid(mac_key, magic, file_id, b);
  if (ha && hb) return std::max(ha->generation, hb->generation);
  if (ha) return ha->generation;
  if (hb) return hb->generation;
  return std::nullopt;
}

SlotResult record_of(Result<ChosenSlot, StorageError> chosen) {
  if (!chosen) return fail(std::move(chosen).error());
  return chosen->record;
}

std::vector<uint8_t> free_slots_image(const Key32& mac_key, uint32_t count) {
  const StoreBlock free_record = encode_slot_record(mac_key, SlotRecord{});
  std::vector<uint8_t> image(kStoreSlotSize * count);
  for (size_t i = 0; i < size_t{2} * count; ++i)
    std::memcpy(image.data() + kStoreBlockSize * i, free_record.data(), kStoreBlockSize);
  return image;
}

std::vector<uint8_t> new_store_image(const Key32& mac_key, uint32_t magic, uint64_t file_id,
                                     uint32_t slot_count) {
  const StoreBlock header = encode_store_header(mac_key, magic, file_id, StoreHeader{slot_count, 1});
  std::vector<uint8_t> image(kStoreHeaderArea);
  std::memcpy(image.data(), header.data(), kStoreBlockSize);
  std::memcpy(image.data() + kStoreBlockSize, header.data(), kStoreBlockSize);
  const auto slots = free_slots_image(mac_key, slot_count);
  image.insert(image.end(), slots.begin(), slots.end());
  return image;
}

}  // namespace dz::core
