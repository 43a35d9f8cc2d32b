// A run of puts whose keys mostly ascend past the table's last key, as a
// patch for an empty replica brings them. Appending such a key through the
// one-pair insert looks its leaf up in the dirty-page map twice, checks the
// page's owner and sharing, moves the remembered path out and back and
// decodes the leaf's last cell, for every pair. Here that is done once per
// leaf: while the leaf the previous append wrote is this transaction's own
// page, held by nobody else, each key past the last one whose cell fits the
// leaf's free gap is written straight at its end. Every other pair (the
// first one, a key not past the end, a value kept out of line, a cell that
// needs a compaction or a new leaf) goes through the one-pair insert, so
// splits, page allocations and stored bytes are the ones it makes.
#include "base/le.hpp"
#include "base/short_copy.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/leaf_sealer.hpp"
#include "txn/manager.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;

namespace {

// The end of the tree's last leaf, while appends may go straight there.
struct OpenLeafEnd {
  storage::BodyMut body;
  ByteView last_key;
};

// The leaf an append of `meta` goes to, when the one-pair append would write
// it in place: remembered as the tree's last leaf, a leaf page with cells,
// stamped by this transaction (no copy-on-write) and held only by the
// dirty-page map (no private copy first).
std::optional<OpenLeafEnd> open_leaf_end(DirtyPageMap& dirty, const TreeMeta& meta, uint64_t stamp) {
  if (!meta.append_path) return std::nullopt;
  auto it = dirty.find(meta.append_leaf);
  if (it == dirty.end() || it->second.use_count() != 1) return std::nullopt;
  storage::BodyMut b = it->second->bytes();
  if (page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf) || page::owner_stamp(b) != stamp)
    return std::nullopt;
  const size_t n = page::cell_count(b);
  if (n == 0) return std::nullopt;
  return OpenLeafEnd{b, leaf_node::read_cell(b, n - 1).key};
}

// Writes the cell of an inline value as the leaf's new last cell, the bytes
// and header fields `leaf_node::insert_at` writes at that index, when it
// fits the gap between the pointer array and the cells; false (nothing
// written) when it does not.
bool append_cell(storage::BodyMut b, ByteView key, ByteView value) {
  const size_t count = page::cell_count(b);
  const size_t size = leaf_node::cell_size(key.size(), value.size());
  // The gap below the cells, less the new pointer (`page::contiguous_room`).
  const size_t start = page::cell_area_start(b);
  const size_t pointers_end = storage::kPageHeaderSize + 2 + 2 * count;
  if (count >= storage::kMaxCellCount || start < pointers_end || start - pointers_end < size) return false;
  const size_t at = start - size;
  uint8_t* p = &b[at];
  store_u16(p, static_cast<uint16_t>(key.size()));
  store_u32(p + 2, static_cast<uint32_t>(value.size()));
  copy_short(p + 6, key.data(), key.size());
  p[6 + key.size()] = static_cast<uint8_t>(ValueKind::Inline);
  copy_short(p + 7 + key.size(), value.data(), value.size());
  page::set_cell_area_start(b, static_cast<uint16_t>(at));
  store_u16(&b[storage::kPageHeaderSize + 2 * count], static_cast<uint16_t>(at));
  page::set_cell_count(b, static_cast<uint16_t>(count + 1));
  page::set_free_bytes(b, static_cast<uint16_t>(page::free_bytes(b) - size - 2));
  return true;
}

// Passed leaves kept back before a sealer is started: below this a commit
// digests and seals its leaves on its own thread (see commit.cpp), where a
// thread of its own would cost more than it saves.
constexpr size_t kSealAheadFrom = 64;

}  // namespace

void WriteTxn::seal_passed_leaf(PageId leaf) {
  // The sealed frame carries the leaf's digest, which only a commit that
  // digests its pages writes.
  if (manager_->sync_mode() == SyncMode::Off || base_->merkle_scheme != storage::MerkleScheme::Blake3) return;
  passed_leaves_.push_back(leaf);
  if (!sealer_ && passed_leaves_.size() < kSealAheadFrom) return;
  if (!sealer_)
    sealer_ = std::make_unique<LeafSealer>(manager_->data_key_, manager_->mac_key_, manager_->page_mac_domain_,
                                           *manager_->io_, *manager_->verified_);
  if (passed_leaves_.size() < LeafSealer::kGroup) return;
  std::vector<LeafSealer::Leaf> group;
  group.reserve(passed_leaves_.size());
  for (PageId id : passed_leaves_) {
    auto it = dirty_.find(id);
    if (it == dirty_.end() || it->second.use_count() != 1) continue;
    const storage::BodyView b = it->second->bytes();
    if (page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf) || page::owner_stamp(b) != stamp_) continue;
    group.push_back({id, it->second});
  }
  passed_leaves_.clear();
  if (!group.empty()) sealer_->add(std::move(group));
}

size_t WriteTxn::leaves_sealed_ahead() const { return sealer_ ? sealer_->sealed_count() : 0; }

Result<uint64_t, StorageError> WriteTxn::table_insert_many(std::string_view table,
                                                           std::span<const KvView> pairs) {
  TreeMeta* meta = nullptr;
  uint64_t added = 0;
  // Whether the previous pair replaced a value: its insert left its leaf
  // remembered, and the next key of a run in key order mostly lies there.
  bool replaced = false;
  std::optional<OpenLeafEnd> end;
  for (const auto& [key, value] : pairs) {
    // The gate and the size checks, asked only when they would refuse.
    if (state_ != State::Healthy || token_.is_cancelled()) DZ_CHECK(gate());
    if (key.size() > storage::kMaxKeySize || value.size() > storage::kMaxValueSize)
      DZ_CHECK(check_put_sizes(key, value));
    if (meta == nullptr) {
      DZ_CHECK(open_table(table));
      // No table is opened while the pairs go in: the entry stays put.
      meta = &tables_.at(table_key(table));
    }
    if (!end && !replaced) end = open_leaf_end(dirty_, *meta, stamp_);
    if (end && value.size() <= storage::kMaxInlineValueSize && page::compare_keys(key, end->last_key) > 0 &&
        append_cell(end->body, key, value)) {
      // What a one-pair append into this leaf leaves besides the cell.
      if (meta->entry_count == UINT64_MAX) {
        const StorageError corrupted(StorageErrorKind::DatabaseCorrupted);
        mark(corrupted);
        return fail(corrupted);
      }
      ++meta->entry_count;
      meta->delete_path.reset();
      end->last_key = key;
      ++added;
      if (token_.is_cancelled()) {
        DZ_CHECK(after_mutation());
      } else {
        ++op_counter_;
      }
      continue;
    }
    end.reset();
    if (replaced && overwrite_in_written_leaf(*meta, key, value)) {
      DZ_CHECK(after_mutation());
      continue;
    }
    const std::optional<PageId> last_leaf =
        meta->append_path ? std::optional<PageId>(meta->append_leaf) : std::nullopt;
    const uint8_t fresh = DZ_TRY(insert_into(*meta, key, value, true));
    if (last_leaf && meta->append_path && meta->append_leaf != *last_leaf) seal_passed_leaf(*last_leaf);
    added += fresh;
    replaced = fresh == 0;
    DZ_CHECK(after_mutation());
  }
  return added;
}

}  // namespace dz::txn
