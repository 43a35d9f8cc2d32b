#include "core/truncation_check.hpp"

#include <vector>

#include "core/commit_slots.hpp"
#include "storage/page/page.hpp"

namespace dz::core {

namespace {

namespace CommitSlot = storage::CommitSlot;

// The slot the open would serve, in its order: a downgrade refusal first,
// then the active slot, then the other.
const storage::CommitRecord* chosen_slot(std::span<const storage::CommitRecord> slots, uint8_t active_slot,
                                         bool sealed_required, const storage::Key32& key) {
  const storage::CommitRecord& active = slots[active_slot & 1];
  const storage::CommitRecord& other = slots[1 - (active_slot & 1)];
  if (CommitSlots::downgraded(slots, sealed_required)) return nullptr;
  if (CommitSlot::usable(active, key, sealed_required)) return &active;
  if (CommitSlot::usable(other, key, sealed_required)) return &other;
  return nullptr;
}

}  // namespace

std::optional<storage::PageId> page_past_end(std::span<const storage::CommitRecord> slots, uint8_t active_slot,
                                             bool sealed_required, const storage::Key32& slot_mac_key,
                                             uint64_t file_length) {
  const storage::CommitRecord* chosen = chosen_slot(slots, active_slot, sealed_required, slot_mac_key);
  if (chosen == nullptr || chosen->high_water_mark == 0) return std::nullopt;
  std::vector<storage::PageId> written{chosen->root_page};
  if (chosen->catalog_root != storage::kNoCatalog) written.push_back(chosen->catalog_root);
  if (chosen->pending_free_head != 0xFFFFFFFF) written.push_back(chosen->pending_free_head);
  for (const auto& t : chosen->named_tables)
    if (t.root_page != 0 || t.tree_depth != 0) written.push_back(t.root_page);
  for (storage::PageId id : written)
    if (id < chosen->high_water_mark && storage::frame_offset(id) + storage::kFrameSize > file_length) return id;
  return std::nullopt;
}

}  // namespace dz::core
