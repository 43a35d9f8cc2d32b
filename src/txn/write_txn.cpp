#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

#include <atomic>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/leaf_sealer.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_descents.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {
StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }
std::atomic<uint64_t> g_descents{0};
void count_descent() { g_descents.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t write_descents() { return g_descents.load(std::memory_order_relaxed); }

WriteTxn::WriteTxn(TxnManager* manager, uint64_t txn_id,
                   std::shared_ptr<const storage::CommitRecord> base, PageAllocator allocator,
                   DirtyPageMap dirty)
    : alloc_(std::move(allocator)),
      manager_(manager),
      base_(std::move(base)),
      dirty_(std::move(dirty)),
      txn_id_(txn_id),
      stamp_(txn_id) {
  main_ = TreeMeta::fresh(base_->root_page, base_->tree_depth, base_->entry_count);
}

WriteTxn::WriteTxn(WriteTxn&& o) noexcept
    : alloc_(std::move(o.alloc_)),
      main_(std::move(o.main_)),
      catalog_(std::move(o.catalog_)),
      manager_(o.manager_),
      base_(std::move(o.base_)),
      dirty_(std::move(o.dirty_)),
      tables_(std::move(o.tables_)),
      opened_(std::move(o.opened_)),
      side_map_(std::move(o.side_map_)),
      deferred_(std::move(o.deferred_)),
      txn_id_(o.txn_id_),
      stamp_(o.stamp_),
      token_(std::move(o.token_)),
      budget_(std::move(o.budget_)),
      op_counter_(o.op_counter_),
      branch_pages_walked_(o.branch_pages_walked_),
      branch_origins_(std::move(o.branch_origins_)),
      passed_leaves_(std::move(o.passed_leaves_)),
      sealer_(std::move(o.sealer_)),
      committed_(o.committed_),
      catalog_changed_(o.catalog_changed_),
      force_commit_(o.force_commit_),
      released_(o.released_),
      state_(o.state_) {
  o.released_ = true;
}

WriteTxn::~WriteTxn() { release_state(); }

void WriteTxn::release_state() {
  if (released_) return;
  released_ = true;
  // The sealer's thread is stopped before the writer is let go.
  sealer_.reset();
  passed_leaves_.clear();
  if (!committed_) manager_->release_writer();
  base_.reset();
  dirty_ = DirtyPageMap();
  branch_origins_ = BranchOrigins();
  main_ = TreeMeta();
  alloc_ = PageAllocator();
  tables_.clear();
  catalog_.reset();
  opened_.clear();
  side_map_.clear();
  deferred_.clear();
  token_ = CancelFlag();
  budget_.reset();
}

Result<void, StorageError> WriteTxn::gate() const {
  switch (state_) {
    case State::Interrupted:
      return fail(StorageError(StorageErrorKind::Interrupted));
    case State::TxnIdExhausted:
      return fail(StorageError(StorageErrorKind::TxnIdExhausted));
    case State::Failed:
      return fail(StorageError(StorageErrorKind::TransactionFailed));
    case State::Healthy:
      break;
  }
  if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
  return {};
}

void WriteTxn::mark(const StorageError& error) {
  if (state_ != State::Healthy) return;
  if (error.is(StorageErrorKind::Interrupted)) {
    state_ = State::Interrupted;
  } else if (error.is(StorageErrorKind::TxnIdExhausted)) {
    state_ = State::TxnIdExhausted;
  } else {
    state_ = State::Failed;
  }
}

Result<void, StorageError> WriteTxn::after_mutation() {
  ++op_counter_;
  if (token_.is_cancelled()) {
    if (state_ == State::Healthy) state_ = State::Interrupted;
    return fail(StorageError(StorageErrorKind::Interrupted));
  }
  return {};
}

Result<storage::PageRef, StorageError> WriteTxn::pool_fetch(PageId id) {
  uint32_t hwm;
  uint64_t txn;
  {
    std::shared_ptr<const storage::CommitRecord> rec = manager_->current_record();
    hwm = rec->high_water_mark;
    txn = rec->txn_id;
  }
  if (id >= hwm) return fail(StorageError::page_out_of_bounds(id));
  storage::PageRef pg = DZ_TRY(manager_->fetch_page(id));
  if (page::stored_page_id(pg->bytes()) != id || page::owner_stamp(pg->bytes()) > txn) {
    return fail(corrupted());
  }
  return pg;
}

Result<void, StorageError> WriteTxn::ensure_page_loaded(PageId id) {
  if (dirty_.contains(id)) return {};
  storage::PageRef pg = DZ_TRY(pool_fetch(id));
  dirty_.emplace(id, adopt(std::move(pg)));
  return {};
}

Result<uint32_t, StorageError> WriteTxn::find_leaf(PageId root, ByteView key) {
  count_descent();
  PageId current = root;
  PageId reference = root;
  uint64_t steps = 0;
  uint64_t power = 1;
  for (;;) {
    DZ_CHECK(ensure_page_loaded(current));
    storage::BodyView b = page(current).bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Leaf)) return current;
    if (type != static_cast<uint16_t>(PageType::Branch)) {
      return fail(StorageError::invalid_page_type(type, current));
    }
    ++branch_pages_walked_;
    PageId child = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
    if (child == reference) return fail(corrupted());
    if (++steps == power) {
      power = power > UINT64_MAX / 2 ? UINT64_MAX : power * 2;
      reference = child;
    }
    current = child;
  }
}

Result<uint32_t, StorageError> WriteTxn::find_leaf_with_path(PageId root, ByteView key,
                                                             TreePath& path) {
  count_descent();
  for (PageId id = root;;) {
    DZ_CHECK(ensure_page_loaded(id));
    storage::BodyView b = page(id).bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Leaf)) return id;
    if (type != static_cast<uint16_t>(PageType::Branch)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    for (const PathEntry& e : path) {
      if (e.page == id) return fail(corrupted());
    }
    ++branch_pages_walked_;
    size_t index = storage::branch_node::search(b, key);
    path.push_back({id, index});
    id = storage::branch_node::child_at(b, index);
  }
}

Result<std::pair<TreePath, uint32_t>, StorageError> WriteTxn::find_leaf_with_path_loaded(
    PageId root, uint16_t depth, ByteView key) {
  count_descent();
  TreePath path;
  path.reserve(depth);
  for (PageId id = root;;) {
    auto it = dirty_.find(id);
    if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(id));
    storage::BodyView b = it->second->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Leaf)) return std::make_pair(std::move(path), id);
    if (type != static_cast<uint16_t>(PageType::Branch)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    for (const PathEntry& e : path) {
      if (e.page == id) return fail(corrupted());
    }
    ++branch_pages_walked_;
    size_t index = storage::branch_node::search(b, key);
    path.push_back({id, index});
    id = storage::branch_node::child_at(b, index);
  }
}

Result<std::optional<StoredValue>, StorageError> WriteTxn::get_loaded(PageId root, ByteView key) {
  for (PageId id = root;;) {
    auto it = dirty_.find(id);
    if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(id));
    storage::BodyView b = it->second->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      id = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
      continue;
    }
    if (type != static_cast<uint16_t>(PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    storage::LeafSearch s = storage::leaf_node::search(b, key);
    if (!s.found) return std::optional<StoredValue>();
    storage::LeafCell cell = storage::leaf_node::read_cell(b, s.index);
    return std::optional<StoredValue>(StoredValue{cell.kind, Bytes(cell.value.begin(), cell.value.end())});
  }
}

Result<std::optional<Bytes>, StorageError> WriteTxn::read_leaf_value(std::optional<StoredValue> v) {
  if (!v) return std::optional<Bytes>();
  if (v->kind == ValueKind::Inline) {
    DZ_CHECK(charge_budget(budget_.get(), v->bytes.size()));
    return std::optional<Bytes>(std::move(v->bytes));
  }
  if (v->kind == ValueKind::Overflow) {
    if (v->bytes.size() < 8) return fail(corrupted());
    Bytes out = DZ_TRY(read_overflow_value(load_u32(v->bytes.data()), load_u32(v->bytes.data() + 4)));
    return std::optional<Bytes>(std::move(out));
  }
  return std::optional<Bytes>();
}

Result<std::optional<Bytes>, StorageError> WriteTxn::leaf_value(uint32_t leaf, ByteView key, uint16_t* cell) {
  std::optional<StoredValue> found;
  storage::BodyView b = page(leaf).bytes();
  storage::LeafSearch s = storage::leaf_node::search(b, key);
  if (s.found) {
    storage::LeafCell c = storage::leaf_node::read_cell(b, s.index);
    found = StoredValue{c.kind, Bytes(c.value.begin(), c.value.end())};
    if (cell != nullptr) *cell = static_cast<uint16_t>(s.index);
  }
  auto v = read_leaf_value(std::move(found));
  if (!v) return v;
  if (auto g = gate(); !g) return fail(g.error());
  return v;
}

Result<std::optional<Bytes>, StorageError> WriteTxn::table_get(std::string_view table, ByteView key) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  PageId root = tables_.at(table_key(table)).root;
  uint32_t leaf = DZ_TRY(find_leaf(root, key));
  return leaf_value(leaf, key, nullptr);
}

Result<std::optional<Bytes>, StorageError> WriteTxn::table_get_located(std::string_view table, ByteView key,
                                                                       KeyLocation& at) {
  at.operations.reset();
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  at.root = tables_.at(table_key(table)).root;
  at.path.clear();
  at.leaf = DZ_TRY(find_leaf_with_path(at.root, key, at.path));
  std::optional<Bytes> v = DZ_TRY(leaf_value(at.leaf, key, &at.cell));
  if (v) at.operations = op_counter_;
  return v;
}

Result<uint8_t, StorageError> WriteTxn::store_node_id(std::span<const uint8_t, 8> value) {
  static constexpr std::string_view kNodeIdKey = "__vantrel_node_id";
  DZ_CHECK(gate());
  ByteView key = as_bytes(kNodeIdKey);
  uint8_t answer = DZ_TRY(marked(try_append(main_, key, ValueKind::Inline, value)));
  uint8_t result = 1;
  if (answer != 1) {
    TreePath path;
    uint32_t leaf = DZ_TRY(find_leaf_with_path(main_.root, key, path));
    auto [kind, cell] = DZ_TRY(write_overflow_chain(value));
    InsertOutcome r =
        DZ_TRY(marked(insert_at_path(main_, key, kind, cell, std::move(path), leaf, std::nullopt)));
    if (r.replaced_chain) DZ_CHECK(free_overflow_chain(r.chain_head));
    result = r.inserted ? 1 : 0;
  }
  DZ_CHECK(after_mutation());
  return result;
}

Result<bool, StorageError> WriteTxn::slot_entries_fit() {
  absl::flat_hash_set<uint32_t> hashes;
  for (const auto& [name, meta] : tables_) {
    DZ_CHECK(gate());
    hashes.insert(storage::named_table_hash(name));
  }
  for (const auto& [name, root] : opened_) {
    DZ_CHECK(gate());
    hashes.insert(storage::named_table_hash(name));
  }
  uint64_t counted = 0;
  const auto& entries = base_->named_tables;
  for (const storage::NamedTableEntry& e : entries) {
    if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    if (hashes.contains(e.name_hash)) continue;
    if (base_->seal_state != storage::SealState::Sealed) {
      ++counted;
      continue;
    }
    for (const storage::NamedTableEntry& first : entries) {
      if (first.name_hash == e.name_hash) {
        if ((first.entry_count & storage::kNamedTableFlagBit) != 0) ++counted;
        break;
      }
    }
  }
  return hashes.size() + counted < 7;
}

}  // namespace dz::txn
