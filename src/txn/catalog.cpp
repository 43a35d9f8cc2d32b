// Named tables: the catalog tree maps each table name to its 20-byte
// descriptor; the write transaction opens, creates, drops and clears tables
// and writes changed descriptors back at commit.
#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/catalog_format.hpp"
#include "txn/manager.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;
namespace branch_node = storage::branch_node;
using storage::PageType;

namespace {
StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }
bool is_branch(uint16_t t) { return t == static_cast<uint16_t>(PageType::Branch); }
bool is_leaf(uint16_t t) { return t == static_cast<uint16_t>(PageType::Leaf); }
}  // namespace

Result<void, StorageError> WriteTxn::load_catalog() {
  if (catalog_) return {};
  PageId root = base_->catalog_root;
  if (root == storage::kNoCatalog) {
    PageId id = DZ_TRY(alloc_.allocate());
    new_empty_leaf_page(id);
    catalog_ = TreeMeta::fresh(id, 1, 0);
    catalog_changed_ = true;
    return {};
  }
  DZ_TRY(find_leaf(root, ByteView()));
  uint16_t depth = 1;
  {
    PageId current = root, reference = root;
    uint64_t steps = 0, power = 1;
    for (;;) {
      DZ_CHECK(gate());
      DZ_CHECK(ensure_page_loaded(current));
      storage::BodyView b = page(current).bytes();
      uint16_t type = page::page_type(b);
      if (is_leaf(type)) break;
      if (!is_branch(type)) return fail(StorageError::invalid_page_type(type, current));
      if (depth == UINT16_MAX) return fail(corrupted());
      ++depth;
      PageId child = branch_node::child_at(b, 0);
      if (child == reference) return fail(corrupted());
      if (++steps == power) {
        power = power > UINT64_MAX / 2 ? UINT64_MAX : power * 2;
        reference = child;
      }
      current = child;
    }
  }
  uint64_t count = 0;
  std::vector<PageId> stack{root};
  PageIdSet seen;
  while (!stack.empty()) {
    PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return fail(corrupted());
    DZ_CHECK(gate());
    DZ_CHECK(ensure_page_loaded(id));
    storage::BodyView b = page(id).bytes();
    uint16_t type = page::page_type(b);
    if (is_leaf(type)) {
      count += page::cell_count(b);
    } else if (is_branch(type)) {
      size_t n = page::cell_count(b);
      for (size_t i = 0; i < n; ++i) stack.push_back(branch_node::read_cell(b, i).child);
      if (page::link(b) != storage::kNoPage) stack.push_back(page::link(b));
    } else {
      return fail(StorageError::invalid_page_type(type, id));
    }
  }
  DZ_CHECK(gate());
  catalog_ = TreeMeta::fresh(root, depth, count);
  return {};
}

Result<void, StorageError> WriteTxn::open_table(std::string_view name) {
  DZ_CHECK(gate());
  // Looked up by the view: an opened table costs no copy of its name.
  if (tables_.contains(table_key(name))) return {};
  DZ_CHECK(load_catalog());
  DZ_TRY(find_leaf(catalog_->root, as_bytes(name)));
  std::optional<StoredValue> cell = DZ_TRY(get_loaded(catalog_->root, as_bytes(name)));
  if (!cell || cell->kind == ValueKind::Tombstone) {
    return fail(StorageError::table_not_found(display_name(name)));
  }
  if (cell->kind != ValueKind::Inline || cell->bytes.size() != kDescriptorSize) {
    return fail(corrupted());
  }
  TableDescriptor d = decode_descriptor(cell->bytes);
  DZ_CHECK(manager_->named_table_index(name, &token_));
  if (auto tree = storage::find_named_table_tree(base_->named_tables, name)) {
    d.root_page = tree->first;
    d.depth = tree->second;
  }
  if (auto count = storage::find_named_table_entry(base_->named_tables, name)) d.entry_count = *count;
  std::string key(name);
  opened_[key] = {d.root_page, d.depth};
  tables_[std::move(key)] = TreeMeta::fresh(d.root_page, d.depth, d.entry_count);
  return gate();
}

Result<void, StorageError> WriteTxn::create_table(std::string_view name) {
  DZ_CHECK(gate());
  side_map_.clear();
  DZ_CHECK(load_catalog());
  std::string key(name);
  if (tables_.contains(key)) return fail(StorageError::table_already_exists(display_name(name)));
  DZ_TRY(find_leaf(catalog_->root, as_bytes(name)));
  std::optional<StoredValue> cell = DZ_TRY(get_loaded(catalog_->root, as_bytes(name)));
  if (cell && cell->kind != ValueKind::Tombstone) {
    return fail(StorageError::table_already_exists(display_name(name)));
  }
  DZ_CHECK(check_name_hash_unique(name, std::nullopt));
  PageId id = DZ_TRY(alloc_.allocate());
  new_empty_leaf_page(id);
  tables_[key] = TreeMeta::fresh(id, 1, 0);
  catalog_changed_ = true;
  return after_mutation();
}

Result<void, StorageError> WriteTxn::check_name_hash_unique(std::string_view name,
                                                            std::optional<std::string_view> excluded) {
  const uint32_t h = storage::named_table_hash(name);
  auto skip = [&](std::string_view other) {
    return other == name || (excluded && other == *excluded);
  };
  for (const auto& [other, meta] : tables_) {
    DZ_CHECK(gate());
    if (skip(other)) continue;
    if (storage::named_table_hash(other) == h) {
      return fail(StorageError::named_table_hash_collision(display_name(name), display_name(other), h));
    }
  }
  DZ_CHECK(load_catalog());
  DZ_CHECK(load_subtree(catalog_->root));
  // In-order walk over the loaded catalog with an explicit path.
  TreePath path;
  auto descend_first = [&](PageId id) -> Result<PageId, StorageError> {
    for (;;) {
      auto it = dirty_.find(id);
      if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(id));
      uint16_t type = page::page_type(it->second->bytes());
      if (is_leaf(type)) return id;
      if (!is_branch(type)) return fail(StorageError::invalid_page_type(type, id));
      for (const PathEntry& e : path) {
        if (e.page == id) return fail(corrupted());
      }
      path.push_back({id, 0});
      id = branch_node::child_at(it->second->bytes(), 0);
    }
  };
  PageId leaf = DZ_TRY(descend_first(catalog_->root));
  for (;;) {
    storage::BodyView b = page(leaf).bytes();
    size_t n = page::cell_count(b);
    for (size_t i = 0; i < n; ++i) {
      DZ_CHECK(gate());
      storage::LeafCell cell = leaf_node::read_cell(b, i);
      if (cell.kind == ValueKind::Tombstone) continue;
      std::string_view other = as_text(cell.key);
      if (skip(other)) continue;
      if (storage::named_table_hash(other) == h) {
        return fail(StorageError::named_table_hash_collision(display_name(name),
                                                             display_name(other), h));
      }
    }
    std::optional<PageId> next;
    while (!path.empty()) {
      PathEntry& e = path.back();
      storage::BodyView pb = page(e.page).bytes();
      if (e.index < page::cell_count(pb)) {
        ++e.index;
        next = DZ_TRY(descend_first(branch_node::child_at(pb, e.index)));
        break;
      }
      path.pop_back();
    }
    if (!next) break;
    leaf = *next;
  }
  return gate();
}

Result<void, StorageError> WriteTxn::delete_loaded(TreeMeta& meta, ByteView key) {
  auto [path, leaf] = DZ_TRY(find_leaf_with_path_loaded(meta.root, meta.depth, key));
  // The full delete, so that a catalog emptied by drops gives its leaves and
  // branches back instead of keeping empty pages on the descent.
  DeleteOutcome out = DZ_TRY(delete_at_path(meta, key, path, leaf));
  if (out.had_chain) DZ_CHECK(free_overflow_chain(out.chain_head));
  return {};
}

Result<void, StorageError> WriteTxn::drop_table(std::string_view name) {
  DZ_CHECK(gate());
  std::string key(name);
  if (!side_map_.empty()) side_map_.erase(key);
  DZ_CHECK(open_table(name));
  DZ_CHECK(load_catalog());
  TreeMeta meta = tables_.at(key);
  DZ_TRY(find_leaf(catalog_->root, as_bytes(name)));
  DZ_CHECK(free_tree_pages(meta.root));
  tables_.erase(key);
  DZ_CHECK(marked(delete_loaded(*catalog_, as_bytes(name))));
  catalog_changed_ = true;
  return after_mutation();
}

Result<void, StorageError> WriteTxn::rename_table(std::string_view old_name,
                                                  std::string_view new_name) {
  DZ_CHECK(gate());
  side_map_.clear();
  DZ_CHECK(open_table(old_name));
  if (tables_.contains(table_key(new_name))) {
    return fail(StorageError::table_already_exists(display_name(new_name)));
  }
  DZ_CHECK(load_catalog());
  DZ_TRY(find_leaf(catalog_->root, as_bytes(new_name)));
  std::optional<StoredValue> cell = DZ_TRY(get_loaded(catalog_->root, as_bytes(new_name)));
  if (cell && cell->kind != ValueKind::Tombstone) {
    return fail(StorageError::table_already_exists(display_name(new_name)));
  }
  DZ_CHECK(check_name_hash_unique(new_name, old_name));
  DZ_TRY(find_leaf(catalog_->root, as_bytes(old_name)));
  opened_.erase(std::string(new_name));
  auto node = tables_.extract(std::string(old_name));
  TreeMeta meta = std::move(node.mapped());
  tables_.emplace(std::string(new_name), std::move(meta));
  // The new name is not among the opened roots, so the write-back stores its
  // descriptor; the old one goes now.
  DZ_CHECK(marked(delete_loaded(*catalog_, as_bytes(old_name))));
  catalog_changed_ = true;
  return after_mutation();
}

Result<uint64_t, StorageError> WriteTxn::clear_table(std::string_view name) {
  DZ_CHECK(gate());
  std::string key(name);
  if (!side_map_.empty()) side_map_.erase(key);
  DZ_CHECK(open_table(name));
  TreeMeta meta = tables_.at(key);
  DZ_CHECK(free_tree_pages(meta.root));
  PageId id = DZ_TRY(marked(alloc_.allocate()));
  new_empty_leaf_page(id);
  tables_[key] = TreeMeta::fresh(id, 1, 0);
  DZ_CHECK(after_mutation());
  return meta.entry_count;
}

Result<std::optional<std::pair<PageId, uint64_t>>, StorageError> WriteTxn::ensure_table(
    std::string_view name) {
  using Out = std::optional<std::pair<PageId, uint64_t>>;
  DZ_CHECK(gate());
  auto opened = open_table(name);
  if (!opened) {
    if (opened.error().is(StorageErrorKind::TableNotFound)) return Out();
    return fail(opened.error());
  }
  PageId root = tables_.at(table_key(name)).root;
  DZ_CHECK(ensure_page_loaded(root));
  DZ_CHECK(gate());
  return Out(std::make_pair(root, page::owner_stamp(page(root).bytes())));
}

Result<uint64_t, StorageError> WriteTxn::table_entry_count(std::string_view name) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(name));
  DZ_CHECK(gate());
  return tables_.at(table_key(name)).entry_count;
}

Result<void, StorageError> WriteTxn::refresh_tables(const std::vector<std::string>& names) {
  DZ_CHECK(gate());
  for (const std::string& n : names) DZ_CHECK(open_table(n));
  for (const std::string& n : names) {
    opened_.erase(n);
    catalog_changed_ = true;
    DZ_CHECK(after_mutation());
  }
  force_commit_ = true;
  return after_mutation();
}

Result<void, StorageError> WriteTxn::free_tree_pages(PageId root) {
  std::vector<PageId> tree_list;
  std::vector<PageId> heads;
  PageIdSet tree_set;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    DZ_CHECK(gate());
    PageId id = stack.back();
    stack.pop_back();
    if (!tree_set.insert(id).second) return fail(corrupted());
    tree_list.push_back(id);
    DZ_CHECK(ensure_page_loaded(id));
    storage::BodyView b = page(id).bytes();
    uint16_t type = page::page_type(b);
    size_t n = page::cell_count(b);
    if (is_branch(type)) {
      for (size_t i = 0; i < n; ++i) stack.push_back(branch_node::read_cell(b, i).child);
      if (page::link(b) != storage::kNoPage) stack.push_back(page::link(b));
    } else if (is_leaf(type)) {
      for (size_t i = 0; i < n; ++i) {
        storage::LeafCell cell = leaf_node::read_cell(b, i);
        if (cell.kind != ValueKind::Overflow) continue;
        if (cell.value.size() < 8) return fail(corrupted());
        heads.push_back(load_u32(cell.value.data()));
      }
    } else {
      return fail(StorageError::invalid_page_type(type, id));
    }
  }
  std::vector<PageId> chain_list;
  PageIdSet chained;
  for (PageId head : heads) {
    DZ_CHECK(gate());
    PageIdSet mine;
    std::vector<PageId> chain;
    for (PageId p = head; p != 0;) {
      if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
      if (!mine.insert(p).second) {
        return fail(StorageError::corrupt_overflow_chain("cycle or duplicate reference to page " +
                                                         std::to_string(p)));
      }
      DZ_CHECK(ensure_page_loaded(p));
      auto it = dirty_.find(p);
      if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(p));
      uint16_t type = page::page_type(it->second->bytes());
      if (type != static_cast<uint16_t>(PageType::Overflow)) {
        return fail(StorageError::invalid_page_type(type, p));
      }
      chain.push_back(p);
      p = page::link(it->second->bytes());
    }
    for (PageId p : chain) {
      if (tree_set.contains(p) || !chained.insert(p).second) {
        return fail(StorageError::corrupt_overflow_chain("page " + std::to_string(p) +
                                                         " is referenced more than once"));
      }
      chain_list.push_back(p);
    }
  }
  size_t pushed = 0;
  for (const std::vector<PageId>* list : {&tree_list, &chain_list}) {
    for (PageId p : *list) {
      if (token_.is_cancelled()) {
        if (pushed > 0) mark(StorageError(StorageErrorKind::Interrupted));
        return fail(StorageError(StorageErrorKind::Interrupted));
      }
      alloc_.freed().push_back(p);
      ++pushed;
    }
  }
  return after_mutation();
}

Result<std::pair<PageId, std::vector<uint32_t>>, StorageError> WriteTxn::catalog_write_back() {
  DZ_CHECK(load_catalog());
  std::vector<std::pair<std::string, std::array<uint8_t, kDescriptorSize>>> changed;
  for (const auto& [name, meta] : tables_) {
    DZ_CHECK(gate());
    auto it = opened_.find(name);
    if (it != opened_.end() && it->second.first == meta.root && it->second.second == meta.depth) {
      continue;
    }
    changed.emplace_back(name, encode_descriptor(meta.root, meta.entry_count, meta.depth));
  }
  std::vector<uint32_t> hashes;
  if (changed.empty()) return std::make_pair(catalog_->root, hashes);
  // Ascending names let the remembered append path take each descriptor.
  std::sort(changed.begin(), changed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  TreeMeta& cat = *catalog_;
  for (const auto& [name, desc] : changed) {
    DZ_CHECK(gate());
    ByteView key = as_bytes(name);
    DZ_TRY(find_leaf(cat.root, key));
    std::optional<TreePath> path = std::move(cat.append_path);
    cat.append_path.reset();
    bool done = false;
    if (path) {
      auto it = dirty_.find(cat.append_leaf);
      if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(cat.append_leaf));
      storage::BodyView lb = it->second->bytes();
      size_t n = page::cell_count(lb);
      if (n > 0 && page::compare_keys(key, leaf_node::read_cell(lb, n - 1).key) > 0) {
        cat.append_path = std::move(path);
        uint8_t r = DZ_TRY(try_append(cat, key, ValueKind::Inline, desc));
        done = r == 1;
      }
    }
    if (!done) {
      auto [p, leaf] = DZ_TRY(find_leaf_with_path_loaded(cat.root, cat.depth, key));
      DZ_TRY(insert_at_path(cat, key, ValueKind::Inline, desc, std::move(p), leaf, std::nullopt));
    }
  }
  for (const auto& [name, desc] : changed) {
    DZ_CHECK(gate());
    hashes.push_back(storage::named_table_hash(name));
  }
  return std::make_pair(cat.root, hashes);
}

}  // namespace dz::txn
