#include "core/truncation_check.hpp"

#include <vector>

#include "storage/page/page.hpp"

namespace dz::core {

namespace {

bool verifies(const storage::CommitRecord& r, const storage::Key32& key) {
  return storage::CommitSlot::checksum_ok(r) && storage::CommitSlot::verify_mac(r, key);
}

}  // namespace

std::optional<storage::PageId> page_past_end(std::span<const storage::CommitRecord> slots, uint8_t active_slot,
                                             const storage::Key32& slot_mac_key, uint64_t file_length) {
  const storage::CommitRecord* chosen = nullptr;
  if (verifies(slots[active_slot & 1], slot_mac_key))
    chosen = &slots[active_slot & 1];
  else if (verifies(slots[1 - (active_slot & 1)], slot_mac_key))
    chosen = &slots[1 - (active_slot & 1)];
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
