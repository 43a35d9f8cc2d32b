// B+tree delete: a key's cell is removed from its leaf; a leaf left empty is
// removed with the pointer that led to it, and a branch left without
// separators is replaced by its remaining child. There is no minimum fill.
// Deletes inside the leaf of the previous delete skip the descent.
#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;
namespace branch_node = storage::branch_node;
using storage::PageType;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

// The descent of the general delete; one per thread, reused.
TreePath& scratch_path() {
  thread_local TreePath path = [] {
    TreePath p;
    p.reserve(8);
    return p;
  }();
  return path;
}

// The chain head of an overflow cell; its reference must be whole.
Result<PageId, StorageError> chain_head_of(const storage::LeafCell& cell) {
  if (cell.value.size() < 8) return fail(corrupted());
  return load_u32(cell.value.data());
}

Result<void, StorageError> drop_one(TreeMeta& meta) {
  if (meta.entry_count == 0) return fail(corrupted());
  --meta.entry_count;
  return {};
}

}  // namespace

Result<PageId, StorageError> WriteTxn::rewrite_path(TreePath& path, size_t length, PageId child) {
  for (size_t k = length; k-- > 0;) {
    auto [b, right] = DZ_TRY(set_child_cow(path[k].page, path[k].index, child));
    (void)right;
    path[k].page = b;
    child = b;
  }
  return child;
}

Result<PageId, StorageError> WriteTxn::remove_child(TreePath& path, TreeMeta& meta) {
  const size_t last = path.size() - 1;
  const uint64_t i = path[last].index;
  PageId p = DZ_TRY(make_page_writable(path[last].page));
  path[last].page = p;
  storage::BodyMut b = writable(p).bytes();
  const size_t n = page::cell_count(b);
  if (i < n) {
    page::delete_cell_at(b, i);
  } else {
    // The removed page was the right child: the last cell's child takes its place.
    page::set_link(b, branch_node::read_cell(b, n - 1).child);
    page::delete_cell_at(b, n - 1);
  }
  if (page::cell_count(b) > 0) return rewrite_path(path, last, p);
  const PageId only_child = page::link(b);
  alloc_.freed().push_back(p);
  dirty_.erase(p);
  if (last == 0) {
    meta.depth = std::max<uint16_t>(meta.depth - 1, 1);
    return only_child;
  }
  return rewrite_path(path, last, only_child);
}

Result<WriteTxn::DeleteOutcome, StorageError> WriteTxn::delete_at_path(TreeMeta& meta,
                                                                       ByteView key,
                                                                       TreePath& path,
                                                                       PageId leaf) {
  meta.append_path.reset();
  meta.delete_path.reset();
  meta.hint = LookupHint{};
  DeleteOutcome out;
  storage::BodyView lb = page(leaf).bytes();
  storage::LeafSearch s = leaf_node::search(lb, key);
  if (!s.found) return out;
  storage::LeafCell cell = leaf_node::read_cell(lb, s.index);
  if (cell.kind == ValueKind::Overflow) {
    out.chain_head = DZ_TRY(chain_head_of(cell));
    out.had_chain = true;
  }
  out.found = true;
  DZ_CHECK(drop_one(meta));
  PageId w = DZ_TRY(make_page_writable(leaf));
  storage::BodyMut wb = writable(w).bytes();
  page::delete_cell_at(wb, s.index);
  if (page::cell_count(wb) > 0) {
    meta.root = DZ_TRY(rewrite_path(path, path.size(), w));
    meta.delete_path = path;
    meta.delete_leaf = w;
  } else if (path.empty()) {
    // An empty root leaf stays in place.
    meta.root = w;
    meta.delete_path = TreePath();
    meta.delete_leaf = w;
  } else {
    alloc_.freed().push_back(w);
    dirty_.erase(w);
    meta.root = DZ_TRY(remove_child(path, meta));
  }
  return out;
}

Result<std::optional<bool>, StorageError> WriteTxn::delete_fast(TreeMeta& meta, ByteView key,
                                                                DeleteOutcome& out) {
  using Out = std::optional<bool>;
  const PageId leaf = meta.delete_leaf;
  auto it = dirty_.find(leaf);
  if (it == dirty_.end() ||
      page::page_type(it->second->bytes()) != static_cast<uint16_t>(PageType::Leaf) ||
      page::cell_count(it->second->bytes()) == 0) {
    meta.delete_path.reset();
    return Out();
  }
  storage::BodyView lb = it->second->bytes();
  const size_t n = page::cell_count(lb);
  if (page::compare_keys(key, leaf_node::read_cell(lb, 0).key) < 0 ||
      page::compare_keys(key, leaf_node::read_cell(lb, n - 1).key) > 0) {
    return Out();
  }
  storage::LeafSearch s = leaf_node::search(lb, key);
  if (!s.found) {
    if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    return Out(false);
  }
  storage::LeafCell cell = leaf_node::read_cell(lb, s.index);
  if (cell.kind == ValueKind::Overflow) {
    out.chain_head = DZ_TRY(chain_head_of(cell));
    out.had_chain = true;
  }
  out.found = true;
  TreePath path = std::move(*meta.delete_path);
  meta.delete_path.reset();
  meta.hint = LookupHint{};
  DZ_CHECK(drop_one(meta));
  PageId w = DZ_TRY(make_page_writable(leaf));
  storage::BodyMut wb = writable(w).bytes();
  page::delete_cell_at(wb, s.index);
  if (page::cell_count(wb) == 0 && !path.empty()) {
    alloc_.freed().push_back(w);
    dirty_.erase(w);
    meta.root = DZ_TRY(remove_child(path, meta));
    meta.append_path.reset();
    return Out(true);
  }
  if (w != leaf) meta.root = DZ_TRY(rewrite_path(path, path.size(), w));
  meta.append_path.reset();
  meta.delete_path = std::move(path);
  meta.delete_leaf = w;
  return Out(true);
}

Result<std::optional<bool>, StorageError> WriteTxn::delete_one(TreeMeta& meta, ByteView key, TreePath& path,
                                                                bool& descended) {
  DeleteOutcome out;
  std::optional<bool> fast;
  if (meta.delete_path) fast = DZ_TRY(marked(delete_fast(meta, key, out)));
  if (fast && !*fast) return std::optional<bool>();
  descended = !fast;
  if (!fast) {
    path.clear();
    const PageId leaf = DZ_TRY(marked(find_leaf_with_path(meta.root, key, path)));
    out = DZ_TRY(marked(delete_at_path(meta, key, path, leaf)));
  }
  if (out.had_chain) DZ_CHECK(free_overflow_chain(out.chain_head));
  return std::optional<bool>(out.found);
}

Result<bool, StorageError> WriteTxn::table_delete(std::string_view table, ByteView key) {
  DZ_CHECK(gate());
  if (!side_map_.empty()) side_map_.erase(table_key(table));
  DZ_CHECK(open_table(table));
  bool descended = false;
  // A key the remembered path shows absent is answered before the cancel
  // flag is looked at, as it always has been.
  const std::optional<bool> found =
      DZ_TRY(delete_one(tables_.at(table_key(table)), key, scratch_path(), descended));
  if (!found) return false;
  if (*found) ++op_counter_;
  if (token_.is_cancelled()) {
    if (state_ == State::Healthy) state_ = State::Interrupted;
    return fail(StorageError(StorageErrorKind::Interrupted));
  }
  return *found;
}

}  // namespace dz::txn
