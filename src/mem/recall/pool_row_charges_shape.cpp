#include "mem/recall/pool_row_charges_shape.hpp"

#include <algorithm>
#include <limits>

#include "sql/encoding/key_codec.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/merkle.hpp"
#include "txn/read_txn.hpp"

namespace dz::mem {

namespace page = storage::page;

const SubtreeSpan* AtomTreeShape::find(const SubtreeDigest& digest) const {
  auto at = spans_.find(digest);
  return at == spans_.end() ? nullptr : &at->second;
}

void AtomTreeShape::insert(const SubtreeDigest& digest, SubtreeSpan span) {
  spans_.insert_or_assign(digest, std::move(span));
}

void AtomTreeShape::adopt(const AtomTreeShape& other, const SubtreeDigest& digest) {
  std::vector<SubtreeDigest> pending{digest};
  while (!pending.empty()) {
    const SubtreeDigest d = pending.back();
    pending.pop_back();
    const SubtreeSpan* span = other.find(d);
    if (span == nullptr || !spans_.try_emplace(d, *span).second) continue;
    pending.insert(pending.end(), span->children.begin(), span->children.end());
  }
}

bool AtomTreeWalk::unchanged_at(int64_t id) const {
  auto after = std::upper_bound(unchanged.begin(), unchanged.end(), id,
                                [](int64_t v, const std::pair<int64_t, int64_t>& s) { return v < s.first; });
  return after != unchanged.begin() && id <= std::prev(after)->second;
}

namespace {

class Walker {
 public:
  Walker(txn::ReadTxn& read, const AtomTreeShape* earlier, AtomTreeWalk& out, const CancelFlag& cancel)
      : read_(read), earlier_(earlier), out_(out), cancel_(cancel) {}

  // The digest of page `id`'s subtree, its span in `span`; none when the
  // page cannot be told apart by its digest or holds a key that is no id.
  Result<std::optional<SubtreeDigest>, MemoryError> visit(storage::PageId id, SubtreeSpan& span) {
    if (cancel_.is_cancelled()) return fail(MemoryError::interrupted());
    auto loaded = read_.load_page(id);
    if (!loaded) return fail(MemoryError::storage(std::move(loaded).error()));
    ++out_.pages_loaded;
    const storage::BodyView body = (*loaded)->bytes();
    const SubtreeDigest digest = txn::stored_digest_of(body);
    if (txn::digest_is_zero(digest)) return std::optional<SubtreeDigest>();
    if (earlier_ != nullptr) {
      if (const SubtreeSpan* known = earlier_->find(digest)) {
        out_.shape.adopt(*earlier_, digest);
        if (known->lo <= known->hi) out_.unchanged.emplace_back(known->lo, known->hi);
        span.lo = known->lo;
        span.hi = known->hi;
        return std::optional<SubtreeDigest>(digest);
      }
    }
    SubtreeSpan mine;
    mine.lo = std::numeric_limits<int64_t>::max();
    mine.hi = std::numeric_limits<int64_t>::min();
    const uint16_t type = page::page_type(body);
    if (type == static_cast<uint16_t>(storage::PageType::Branch)) {
      // Children are listed before any of them is loaded: loads may move
      // the snapshot's page map, not the pages it holds.
      std::vector<storage::PageId> children{page::link(body)};
      for (size_t i = 0; i < page::cell_count(body); ++i) {
        children.push_back(storage::branch_node::read_cell(body, i).child);
      }
      for (const storage::PageId child : children) {
        SubtreeSpan below;
        std::optional<SubtreeDigest> d = DZ_TRY(visit(child, below));
        if (!d) return std::optional<SubtreeDigest>();
        mine.children.push_back(*d);
        if (below.lo <= below.hi) {
          mine.lo = std::min(mine.lo, below.lo);
          mine.hi = std::max(mine.hi, below.hi);
        }
      }
    } else if (type == static_cast<uint16_t>(storage::PageType::Leaf)) {
      for (size_t i = 0; i < page::cell_count(body); ++i) {
        const std::span<const uint8_t> key = storage::leaf_node::read_cell(body, i).key;
        auto decoded = sql::decode_key_value(key);
        if (!decoded || decoded->used != key.size() || !decoded->value.is(sql::ValueKind::Integer)) {
          return std::optional<SubtreeDigest>();
        }
        mine.lo = std::min(mine.lo, decoded->value.as_integer());
        mine.hi = std::max(mine.hi, decoded->value.as_integer());
      }
    } else {
      return std::optional<SubtreeDigest>();
    }
    if (mine.lo > mine.hi) {
      mine.lo = 0;
      mine.hi = -1;
    }
    span.lo = mine.lo;
    span.hi = mine.hi;
    out_.shape.insert(digest, std::move(mine));
    return std::optional<SubtreeDigest>(digest);
  }

 private:
  txn::ReadTxn& read_;
  const AtomTreeShape* earlier_;
  AtomTreeWalk& out_;
  const CancelFlag& cancel_;
};

}  // namespace

Result<std::optional<AtomTreeWalk>, MemoryError> walk_atom_tree(core::DatabaseHandle& db, std::string_view atom_table,
                                                                const AtomTableState& state,
                                                                const AtomTreeShape* earlier, const CancelFlag& cancel) {
  txn::ReadTxn read = db.begin_read();
  read.set_cancel_token(db.cancel_token());
  if (read.record().merkle_scheme != storage::MerkleScheme::Blake3) return std::optional<AtomTreeWalk>();
  auto resolved = read.resolve_table(atom_table);
  if (!resolved) {
    if (resolved.error().is(storage::StorageErrorKind::TableNotFound)) return std::optional<AtomTreeWalk>();
    return fail(MemoryError::storage(std::move(resolved).error()));
  }
  auto root = read.load_page(resolved->root_page);
  if (!root) return fail(MemoryError::storage(std::move(root).error()));
  const AtomTableState seen{static_cast<uint32_t>(resolved->root_page), page::owner_stamp((*root)->bytes())};
  if (seen != state) return std::optional<AtomTreeWalk>();
  AtomTreeWalk out;
  SubtreeSpan span;
  std::optional<SubtreeDigest> digest = DZ_TRY(Walker(read, earlier, out, cancel).visit(resolved->root_page, span));
  if (!digest) return std::optional<AtomTreeWalk>();
  std::sort(out.unchanged.begin(), out.unchanged.end());
  return std::optional<AtomTreeWalk>(std::move(out));
}

}  // namespace dz::mem
