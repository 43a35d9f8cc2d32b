#include "txn/read_txn.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/checked_decode.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "txn/catalog_format.hpp"
#include "txn/catalog_lookups.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"
#include "txn/merkle.hpp"
#include "txn/overflow_digest.hpp"
#include "txn/point_reads.hpp"
#include "txn/snapshot_page_check.hpp"
#include "txn/snapshot_value_reader.hpp"
#include "txn/visited_pages.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageRef;
using storage::PageType;

namespace {

constexpr uint64_t kMaxOverflowLength = kMaxOverflowValueLength;
// Pages a snapshot's map holds before it grows: a point read's descents
// through a table of a few levels.
constexpr size_t kFirstPagesRoom = 6;

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }
StorageError interrupted() { return StorageError(StorageErrorKind::Interrupted); }
StorageError chain_error(std::string text) {
  return StorageError::corrupt_overflow_chain(std::move(text));
}

// Brent's cycle check over a descent: the saved id is replaced at powers of two.
struct CycleCheck {
  PageId saved;
  uint64_t power = 1;
  uint64_t steps = 0;
  explicit CycleCheck(PageId root) : saved(root) {}
  bool step(PageId child) {
    if (child == saved) return false;
    if (++steps == power) {
      power = power > UINT64_MAX / 2 ? UINT64_MAX : power * 2;
      saved = child;
      steps = 0;
    }
    return true;
  }
};

}  // namespace

Result<Bytes, StorageError> read_overflow_value(const OverflowPageSource& source,
                                                const OverflowPageLoader& loader, PageId first,
                                                uint64_t length, const CancelFlag* token,
                                                ReadBudget* budget, storage::MerkleScheme scheme) {
  auto cancelled = [&] { return token != nullptr && token->is_cancelled(); };
  if (length > kMaxOverflowLength) {
    return fail(chain_error("declared length " + std::to_string(length) + " exceeds maximum " +
                            std::to_string(kMaxOverflowLength)));
  }
  if (cancelled()) return fail(interrupted());
  DZ_CHECK(charge_budget(budget, length));
  const uint64_t cap = storage::overflow::kPayloadCapacity;
  uint64_t expected_pages = length == 0 ? 1 : (length + cap - 1) / cap;
  Bytes out;
  out.reserve(length);
  uint64_t pages = 0;
  OverflowPayloadDigest digest(static_cast<uint32_t>(length));
  for (PageId p = first; p != 0;) {
    if (cancelled()) return fail(interrupted());
    if (pages == expected_pages) {
      return fail(chain_error("chain has more than " + std::to_string(expected_pages) +
                              " pages for " + std::to_string(length) + " bytes"));
    }
    DZ_CHECK(loader(p));
    const Page* pg = source(p);
    if (pg == nullptr) return fail(StorageError::page_out_of_bounds(p));
    storage::BodyView b = pg->bytes();
    uint16_t type = page::page_type(b);
    if (type != static_cast<uint16_t>(PageType::Overflow)) {
      return fail(StorageError::invalid_page_type(type, p));
    }
    uint32_t n = load_u32(&b[64]);
    if (n > cap) {
      return fail(chain_error("page " + std::to_string(p) + " declares " + std::to_string(n) +
                              " data bytes (capacity " + std::to_string(cap) + ")"));
    }
    if (n > length - out.size()) {
      return fail(chain_error("page " + std::to_string(p) + " exceeds declared total length " +
                              std::to_string(length)));
    }
    if (pages == 0) digest.head(b);
    digest.feed(b.data() + 68, n);
    out.insert(out.end(), b.begin() + 68, b.begin() + 68 + n);
    ++pages;
    p = page::link(b);
  }
  if (cancelled()) return fail(interrupted());
  if (out.size() != length) {
    return fail(chain_error("chain length mismatch (expected " + std::to_string(length) +
                            " bytes, got " + std::to_string(out.size()) + ")"));
  }
  DZ_TRY(digest.check(first, scheme));
  return out;
}

ReadTxn::ReadTxn(TxnManager* manager, std::shared_ptr<const storage::CommitRecord> record,
                 std::shared_ptr<NameMap> names, uint64_t generation,
                 std::vector<std::weak_ptr<ScopeCell>> cells)
    : cells_(std::move(cells)),
      manager_(manager),
      record_(std::move(record)),
      names_(std::move(names)),
      generation_(generation) {}

ReadTxn::ReadTxn(ReadTxn&& o) noexcept
    : cells_(std::move(o.cells_)),
      manager_(o.manager_),
      record_(std::move(o.record_)),
      names_(std::move(o.names_)),
      pages_(std::move(o.pages_)),
      tables_(std::move(o.tables_)),
      generation_(o.generation_),
      overlay_(std::move(o.overlay_)),
      token_(std::move(o.token_)),
      budget_(std::move(o.budget_)),
      last_root_(o.last_root_),
      last_leaf_(std::move(o.last_leaf_)),
      planned_(std::move(o.planned_)) {
  o.manager_ = nullptr;
}

ReadTxn::~ReadTxn() {
  if (manager_ != nullptr && record_) manager_->end_snapshot(record_->txn_id);
}

Result<PageRef, StorageError> ReadTxn::fetch_visible(PageId id) {
  if (id >= record_->high_water_mark) return fail(StorageError::page_out_of_bounds(id));
  PageRef pg;
  {
    std::lock_guard lock(manager_->pool_mu_);
    pg = manager_->cache_.get(id);
  }
  if (!pg) {
    pg = DZ_TRY(manager_->load_and_pool(id));
    ++pages_read_from_file_;
  }
  if (page::stored_page_id(pg->bytes()) != id || page::owner_stamp(pg->bytes()) > record_->txn_id) {
    return fail(corrupted());
  }
  return pg;
}

Result<const Page*, StorageError> ReadTxn::load_page(PageId id) {
  auto it = pages_.find(id);
  if (it != pages_.end()) return it->second.get();
  PageRef pg = DZ_TRY(fetch_visible(id));
  const Page* raw = pg.get();
  // Room for a descent of a few levels at once, not grown page by page.
  if (pages_.empty()) pages_.reserve(kFirstPagesRoom);
  pages_.emplace(id, std::move(pg));
  return raw;
}

namespace {
std::atomic<uint64_t> g_catalog_lookups{0};
}  // namespace

uint64_t catalog_lookups() { return g_catalog_lookups.load(std::memory_order_relaxed); }

Result<TableDescriptor, StorageError> ReadTxn::catalog_lookup(std::string_view name) {
  g_catalog_lookups.fetch_add(1, std::memory_order_relaxed);
  PageId root = overlay_ ? overlay_->catalog_root : record_->catalog_root;
  if (root == storage::kNoCatalog) return fail(StorageError::table_not_found(display_name(name)));
  ByteView key = as_bytes(name);
  CycleCheck cycle(root);
  PageRef held;
  for (PageId id = root;;) {
    if (cancelled()) return fail(interrupted());
    const Page* pg;
    auto cached = pages_.find(id);
    if (cached != pages_.end()) {
      pg = cached->second.get();
    } else {
      held = DZ_TRY(fetch_visible(id));
      pg = held.get();
    }
    storage::BodyView b = pg->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      PageId child = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
      if (!cycle.step(child)) return fail(corrupted());
      id = child;
      continue;
    }
    if (type != static_cast<uint16_t>(PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    storage::LeafSearch s = storage::leaf_node::search(b, key);
    if (!s.found) return fail(StorageError::table_not_found(display_name(name)));
    storage::LeafCell cell = storage::leaf_node::read_cell(b, s.index);
    if (cell.kind == storage::ValueKind::Tombstone) {
      return fail(StorageError::table_not_found(display_name(name)));
    }
    if (cell.kind != storage::ValueKind::Inline || cell.value.size() != kDescriptorSize) {
      return fail(corrupted());
    }
    return decode_descriptor(cell.value);
  }
}

Result<TableDescriptor, StorageError> ReadTxn::resolve_table(std::string_view name) {
  return resolve_table_keeping(name, true);
}

Result<TableDescriptor, StorageError> ReadTxn::resolve_table_unkept(std::string_view name) {
  return resolve_table_keeping(name, false);
}

// Every statement opens a snapshot and resolves the trees it reads, so this
// runs a few times per statement: names are looked up as views (a key is
// copied only when a map keeps it) and the commit record's named tables are
// searched once, by a hash taken once.
Result<TableDescriptor, StorageError> ReadTxn::resolve_table_keeping(std::string_view name, bool keep) {
  if (cancelled()) return fail(interrupted());
  const absl::string_view key(name.data(), name.size());
  if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  if (overlay_) {
    if (auto it = overlay_->tables.find(key); it != overlay_->tables.end()) {
      if (keep) tables_.emplace(std::string(name), it->second);
      return it->second;
    }
  }
  std::optional<TableDescriptor> found;
  {
    std::lock_guard lock(names_->mu);
    if (auto it = names_->map.find(key); it != names_->map.end()) found = it->second;
  }
  if (!found) {
    TableDescriptor d = DZ_TRY(catalog_lookup(name));
    if (cancelled()) return fail(interrupted());
    std::lock_guard lock(names_->mu);
    if (names_->map.size() < NameMap::kCapacity) names_->map.emplace(std::string(name), d);
    found = d;
  }
  TableDescriptor d = *found;
  if (!record_->named_tables.empty()) {
    const uint32_t hash = storage::named_table_hash(name);
    const auto& entries = record_->named_tables;
    const auto e = std::find_if(entries.begin(), entries.end(),
                                [&](const storage::NamedTableEntry& x) { return x.name_hash == hash; });
    if (e != entries.end() && (e->root_page != 0 || e->tree_depth != 0)) {
      DZ_CHECK(manager_->named_table_index(name, &token_));
      d.root_page = e->root_page;
      d.depth = e->tree_depth;
      d.entry_count = e->entry_count & ~storage::kNamedTableFlagBit;
    }
  }
  if (cancelled()) return fail(interrupted());
  if (keep) tables_.emplace(std::string(name), d);
  return d;
}

namespace {
thread_local uint64_t t_point_reads = 0;
}  // namespace

uint64_t point_reads_on_this_thread() { return t_point_reads; }

namespace {

// The value a find handed as a view, as bytes of its own: `spill` itself
// when the view is of it.
std::optional<Bytes> owned_value(std::optional<ByteView> v, Bytes spill) {
  if (!v) return std::nullopt;
  if (v->data() == spill.data()) return spill;
  return Bytes(v->begin(), v->end());
}

}  // namespace

Result<std::optional<Bytes>, StorageError> ReadTxn::table_get(std::string_view name, ByteView key) {
  Bytes spill;
  const std::optional<ByteView> v = DZ_TRY(table_find(name, key, spill));
  return owned_value(v, std::move(spill));
}

Result<std::optional<ByteView>, StorageError> ReadTxn::table_find(std::string_view name, ByteView key, Bytes& spill) {
  if (cancelled()) return fail(interrupted());
  TableDescriptor d = DZ_TRY(resolve_table(name));
  auto v = tree_find(d.root_page, key, spill);
  if (v && cancelled()) return fail(interrupted());
  return v;
}

namespace {

// Whether `key` lies between the first and last keys of the leaf `b`.
bool within_leaf(storage::BodyView b, ByteView key) {
  const size_t n = page::cell_count(b);
  return n > 0 && page::compare_keys(key, storage::leaf_node::read_cell(b, 0).key) >= 0 &&
         page::compare_keys(key, storage::leaf_node::read_cell(b, n - 1).key) <= 0;
}

}  // namespace

Result<std::optional<Bytes>, StorageError> ReadTxn::tree_get(PageId root, ByteView key) {
  Bytes spill;
  const std::optional<ByteView> v = DZ_TRY(tree_find(root, key, spill));
  return owned_value(v, std::move(spill));
}

const Page* ReadTxn::planned_leaf(PageId root, ByteView key) {
  const PageId id = planned_.take(root, key);
  if (id == PlannedLeaves::kNoLeaf) return nullptr;
  // A page that fails to load or is no leaf is left to the descent, which
  // meets it on the same path and answers as it always did.
  auto at = load_page(id);
  if (!at || page::page_type((*at)->bytes()) != static_cast<uint16_t>(PageType::Leaf)) return nullptr;
  last_root_ = root;
  last_leaf_ = pages_.at(id);
  return *at;
}

Result<std::optional<ByteView>, StorageError> ReadTxn::tree_find(PageId root, ByteView key, Bytes& spill) {
  using Out = std::optional<ByteView>;
  ++t_point_reads;
  // An overlay's trees change under the snapshot: each read descends.
  const bool remember = !overlay_;
  const Page* pg = nullptr;
  if (remember && last_leaf_ && last_root_ == root && within_leaf(last_leaf_->bytes(), key)) pg = last_leaf_.get();
  if (remember && pg == nullptr) pg = planned_leaf(root, key);
  CycleCheck cycle(root);
  for (PageId id = root; pg == nullptr;) {
    const Page* at = DZ_TRY(load_page(id));
    storage::BodyView b = at->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      PageId child = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
      if (!cycle.step(child)) return fail(corrupted());
      id = child;
      continue;
    }
    if (type != static_cast<uint16_t>(PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    pg = at;
    if (remember) {
      last_root_ = root;
      last_leaf_ = pages_.at(id);
    }
  }
  storage::BodyView b = pg->bytes();
  storage::LeafSearch s = storage::leaf_node::search(b, key);
  if (!s.found) return Out();
  storage::LeafCell cell = storage::leaf_node::read_cell(b, s.index);
  if (cell.kind == storage::ValueKind::Tombstone) return Out();
  if (cell.kind == storage::ValueKind::Inline) {
    DZ_CHECK(charge_budget(budget_.get(), cell.value.size()));
    // An overlay's pages may change under a later write: the value is
    // copied out.
    if (!overlay_) return Out(ByteView(cell.value));
    spill.assign(cell.value.begin(), cell.value.end());
    return Out(ByteView(spill));
  }
  if (cell.value.size() < 8) return fail(corrupted());
  PageId first = load_u32(cell.value.data());
  uint32_t length = load_u32(cell.value.data() + 4);
  spill = DZ_TRY(read_overflow(first, length));
  return Out(ByteView(spill));
}

Result<std::optional<std::pair<PageId, uint64_t>>, StorageError> ReadTxn::open_table_root(
    std::string_view name) {
  using Out = std::optional<std::pair<PageId, uint64_t>>;
  if (cancelled()) return fail(interrupted());
  auto d = resolve_table(name);
  if (!d) {
    if (d.error().is(StorageErrorKind::TableNotFound)) return Out();
    return fail(d.error());
  }
  const Page* root = DZ_TRY(load_page(d->root_page));
  if (cancelled()) return fail(interrupted());
  return Out(std::make_pair(d->root_page, page::owner_stamp(root->bytes())));
}

Result<std::vector<PageRef>, StorageError> ReadTxn::collect_leaf_pages(std::string_view name) {
  TableDescriptor d = DZ_TRY(resolve_table(name));
  std::vector<PageRef> leaves;
  std::vector<PageId> stack{d.root_page};
  VisitedPages visited;
  while (!stack.empty()) {
    if (cancelled()) return fail(interrupted());
    PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id)) return fail(corrupted());
    DZ_TRY(load_page(id));
    const PageRef& pg = pages_.at(id);
    storage::BodyView b = pg->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      stack.push_back(page::link(b));
      for (size_t i = page::cell_count(b); i-- > 0;) {
        stack.push_back(storage::branch_node::read_cell(b, i).child);
      }
    } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
      leaves.push_back(pg);
    } else {
      return fail(StorageError::invalid_page_type(type, id));
    }
  }
  return leaves;
}

Result<Bytes, StorageError> ReadTxn::read_overflow(PageId first, uint32_t length) {
  if (!overlay_) return read_overflow_with_digest(first, length);
  PageRef current;
  OverflowPageLoader loader = [&](PageId id) -> Result<void, StorageError> {
    if (pages_.contains(id)) return {};
    current = DZ_TRY(fetch_visible(id));
    return {};
  };
  OverflowPageSource source = [&](PageId id) -> const Page* {
    if (auto it = pages_.find(id); it != pages_.end()) return it->second.get();
    if (current && page::stored_page_id(current->bytes()) == id) return current.get();
    return nullptr;
  };
  return read_overflow_value(source, loader, first, length, &token_, budget_.get(), record_->merkle_scheme);
}

Result<Bytes, StorageError> ReadTxn::read_overflow_with_digest(PageId first, uint32_t length) {
  const uint64_t cap = storage::overflow::kPayloadCapacity;
  const uint64_t expected_pages = length == 0 ? 1 : (length + cap - 1) / cap;
  std::optional<FrameReadAhead> ahead;
  if (expected_pages >= kChainReadAheadMinPages) ahead.emplace(*manager_);
  ChainWindow window;
  Bytes out(length);
  DZ_CHECK(read_chain_into(*this, ahead ? &*ahead : nullptr, window, first, length, out));
  return out;
}

Result<std::array<uint8_t, storage::kPageBodySize>, StorageError> ReadTxn::read_page_uncached(
    PageId id) {
  if (cancelled()) return fail(interrupted());
  if (id >= record_->high_water_mark) return fail(StorageError::page_out_of_bounds(id));
  std::shared_ptr<Page> pg = DZ_TRY(manager_->read_frame(id));
  DZ_CHECK(check_snapshot_page(*record_, id, pg->bytes()));
  if (cancelled()) return fail(interrupted());
  return pg->body;
}

Result<void, StorageError> check_snapshot_page(const storage::CommitRecord& record, PageId id,
                                               storage::BodyView body) {
  if (page::stored_page_id(body) != id || page::owner_stamp(body) > record.txn_id) return fail(corrupted());
  return storage::page_checked_decode(body, id);
}

std::vector<std::shared_ptr<ScopeCell>> ReadTxn::live_scope_cells() const {
  std::vector<std::shared_ptr<ScopeCell>> out = thread_scope_cells(manager_->id());
  for (const auto& weak : cells_) {
    if (auto cell = weak.lock()) {
      bool dup = false;
      for (const auto& c : out) dup = dup || c == cell;
      if (!dup) out.push_back(std::move(cell));
    }
  }
  return out;
}

ScopeCellGuard ReadTxn::refresh_scope_cells() {
  std::erase_if(cells_, [](const std::weak_ptr<ScopeCell>& w) { return w.expired(); });
  ScopeCellGuard guard = register_thread_scope(manager_->id());
  cells_.push_back(guard.cell());
  return guard;
}

}  // namespace dz::txn
