// The phases of one slot's integrity walk after the default tree: the
// catalog's table descriptors, the named tables reconciled between the
// catalog and the slot's entries, and the pending-free chain.
#include <algorithm>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/integrity/walk.hpp"

namespace dz::txn::integrity {

namespace page = storage::page;
using K = IntegrityKind;

namespace {

constexpr uint64_t kDescriptorLength = 20;
constexpr uint64_t kMaxChainEntries = 674;
constexpr PageId kChainEnd = 0xFFFFFFFF;

NameBytes name_of(ByteView key) { return NameBytes(key.begin(), key.end()); }

IntegrityIssue invalid_descriptor(PageId leaf, const char* reason, ByteView key) {
  IntegrityIssue i = IntegrityIssue::with_text(K::InvalidTableDescriptor, leaf, reason);
  i.name = name_of(key);
  return i;
}

}  // namespace

void SlotWalk::catalog_descriptors(PageId leaf, const std::vector<LeafCellView>& cells) {
  for (const LeafCellView& c : cells) {
    if (c.kind == static_cast<uint8_t>(storage::ValueKind::Tombstone)) continue;
    if (c.kind != static_cast<uint8_t>(storage::ValueKind::Inline) ||
        c.value.size() != kDescriptorLength) {
      IntegrityIssue i =
          IntegrityIssue::of(K::MalformedTableDescriptor, {leaf, c.kind, c.value.size(), kDescriptorLength});
      i.name = name_of(c.key);
      add(std::move(i));
      continue;
    }
    const PageId root = load_u32(&c.value[0]);
    const uint16_t depth = load_u16(&c.value[12]);
    if (root == storage::kNoPage) {
      add(invalid_descriptor(leaf, "root page is invalid", c.key));
    } else if (root >= hwm_) {
      add(invalid_descriptor(leaf, "root page lies beyond the commit high-water mark", c.key));
    } else if (depth == 0) {
      add(invalid_descriptor(leaf, "tree depth is zero", c.key));
    } else {
      records_.push_back({name_of(c.key), load_u64(&c.value[4]),
                          storage::named_table_hash(as_text(c.key)), root, depth});
    }
  }
}

Result<void, StorageError> SlotWalk::named_tables() {
  absl::flat_hash_set<uint32_t> collisions;
  {
    absl::flat_hash_map<uint32_t, const NameBytes*> names;
    for (const NamedTableRecord& r : records_) {
      DZ_CHECK(interrupted_if_cancelled());
      auto [it, fresh] = names.emplace(r.hash, &*r.name);
      if (fresh || *it->second == *r.name) continue;
      IntegrityIssue i = IntegrityIssue::of(K::NamedTableHashCollision, {r.hash});
      i.name = *it->second;
      i.second_name = *r.name;
      add(std::move(i));
      collisions.insert(r.hash);
    }
  }
  const auto& entries = slot_.named_tables;
  {
    absl::flat_hash_map<uint32_t, uint64_t> seen;
    for (uint64_t j = 0; j < entries.size(); ++j) {
      DZ_CHECK(interrupted_if_cancelled());
      auto [it, fresh] = seen.emplace(entries[j].name_hash, j);
      if (fresh) continue;
      add(IntegrityIssue::of(K::DuplicateNamedTableSlotHash, {it->second, j, entries[j].name_hash}));
      collisions.insert(entries[j].name_hash);
    }
  }
  const size_t catalog_records = records_.size();
  for (const storage::NamedTableEntry& e : entries) {
    DZ_CHECK(interrupted_if_cancelled());
    const uint64_t count = e.entry_count & ~storage::kNamedTableFlagBit;
    const bool has_tree = e.root_page != 0 || e.tree_depth != 0;
    const NamedTableRecord nameless{std::nullopt, count, e.name_hash, e.root_page, e.tree_depth};
    if (collisions.contains(e.name_hash)) {
      if (has_tree) records_.push_back(nameless);
      continue;
    }
    bool matched = false;
    for (size_t k = 0; k < catalog_records; ++k) {
      NamedTableRecord& r = records_[k];
      if (r.hash != e.name_hash) continue;
      if (!matched || !has_tree) r.entry_count = count;
      if (!matched && has_tree) {
        r.root = e.root_page;
        r.depth = e.tree_depth;
      }
      matched = true;
    }
    if (!matched && has_tree) records_.push_back(nameless);
  }
  // One walk per (hash, root) among colliding hashes serves every record.
  absl::flat_hash_map<std::pair<uint32_t, PageId>, TreeOutcome> shared;
  for (const NamedTableRecord& r : records_) {
    DZ_CHECK(interrupted_if_cancelled());
    TreeOutcome outcome;
    const bool collided = collisions.contains(r.hash);
    auto it = collided ? shared.find({r.hash, r.root}) : shared.end();
    if (it != shared.end()) {
      outcome = it->second;
    } else {
      outcome = DZ_TRY(walk_tree(r.root, false, false));
      if (collided) shared.emplace(std::make_pair(r.hash, r.root), outcome);
    }
    DZ_CHECK(interrupted_if_cancelled());
    if (outcome.deepest && outcome.deepest->second > r.depth) {
      add(IntegrityIssue::of(K::TreeDepthMismatch,
                             {r.root, r.depth, outcome.deepest->first, outcome.deepest->second}));
    }
    if (outcome.leaf_cells != r.entry_count) {
      IntegrityIssue i =
          IntegrityIssue::of(K::NamedTableEntryCountMismatch, {r.hash, r.entry_count, outcome.leaf_cells});
      i.name = r.name;
      add(std::move(i));
    }
  }
  return {};
}

Result<void, StorageError> SlotWalk::pending_free_chain() {
  absl::flat_hash_map<PageId, PageId, PageIdHash> listed;
  std::vector<PageId> order;
  for (PageId p = slot_.pending_free_head; p != kChainEnd;) {
    DZ_CHECK(interrupted_if_cancelled());
    if (p >= hwm_) {
      add(IntegrityIssue::of(K::PendingFreePageOutOfBounds, {p, hwm_}));
      break;
    }
    if (!visited_.insert(p).second) {
      add(IntegrityIssue::of(K::DuplicatePageRef, {p}));
      break;
    }
    std::shared_ptr<Page> pg = check_page(p);
    if (!pg) return {};  // an unreadable chain page ends the phase
    storage::BodyView b = pg->bytes();
    if (page::page_type(b) != static_cast<uint16_t>(storage::PageType::PendingFree)) {
      add(IntegrityIssue::with_text(K::InvalidPageType, p, "PendingFree"));
      break;
    }
    const uint32_t count = load_u32(&b[64]);
    if (count > kMaxChainEntries) {
      add(IntegrityIssue::of(K::PendingFreeEntryCountOutOfBounds, {p, count, kMaxChainEntries}));
      break;
    }
    for (uint64_t i = 0; i < count; ++i) {
      DZ_CHECK(interrupted_if_cancelled());
      const uint8_t* e = &b[68 + 12 * i];
      const PageId page_id = load_u32(e);
      const uint64_t freeing = load_u64(e + 4);
      if (page_id >= hwm_) {
        add(IntegrityIssue::of(K::PendingFreeEntryOutOfBounds, {p, i, page_id, hwm_}));
      }
      if (freeing < 1 || freeing > slot_.txn_id) {
        add(IntegrityIssue::of(K::PendingFreeTransactionOutOfBounds, {p, i, freeing, slot_.txn_id}));
      }
      auto [it, fresh] = listed.emplace(page_id, p);
      if (fresh) {
        order.push_back(page_id);
      } else {
        add(IntegrityIssue::of(K::DuplicatePendingFreeEntry, {page_id, it->second, p}));
      }
    }
    p = page::link(b);
  }
  std::sort(order.begin(), order.end());
  for (PageId id : order) {
    if (visited_.contains(id)) add(IntegrityIssue::of(K::PendingFreeEntryStillReachable, {id}));
  }
  return {};
}

Result<void, StorageError> SlotWalk::run() {
  TreeOutcome main = DZ_TRY(walk_tree(slot_.root_page, true, false));
  DZ_CHECK(interrupted_if_cancelled());
  if (main.deepest && main.deepest->second > slot_.tree_depth) {
    add(IntegrityIssue::of(K::TreeDepthMismatch, {slot_.root_page, slot_.tree_depth,
                                                  main.deepest->first, main.deepest->second}));
  }
  if (main.leaf_cells != slot_.entry_count) {
    add(IntegrityIssue::of(K::EntryCountMismatch, {slot_.entry_count, main.leaf_cells}));
  }
  if (main.root_digest && *main.root_digest != slot_.merkle_root) {
    add(IntegrityIssue::digests(K::SlotMerkleRootMismatch, std::nullopt, *main.root_digest,
                                slot_.merkle_root));
  }
  if (slot_.catalog_root != storage::kNoCatalog) DZ_TRY(walk_tree(slot_.catalog_root, false, true));
  DZ_CHECK(named_tables());
  if (slot_.pending_free_head != kChainEnd) DZ_CHECK(pending_free_chain());
  return interrupted_if_cancelled();
}

}  // namespace dz::txn::integrity
