#include "txn/catalog_walk.hpp"

#include <vector>

#include "storage/page/branch_node.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace page = storage::page;

Result<void, StorageError> CatalogWalk::run(const Visit& visit) {
  auto cancelled = [&] { return token_ != nullptr && token_->is_cancelled(); };
  if (record_.catalog_root == storage::kNoCatalog) return {};
  std::vector<PageId> stack{record_.catalog_root};
  PageIdSet seen;
  while (!stack.empty()) {
    if (cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
    if (id >= record_.high_water_mark) return fail(StorageError::page_out_of_bounds(id));
    storage::PageRef pg = DZ_TRY(manager_.fetch_page(id));
    storage::BodyView b = pg->bytes();
    if (page::stored_page_id(b) != id || page::owner_stamp(b) > record_.txn_id) {
      return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
    }
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(storage::PageType::Branch)) {
      size_t n = page::cell_count(b);
      for (size_t i = 0; i < n; ++i) stack.push_back(storage::branch_node::read_cell(b, i).child);
      if (page::link(b) != storage::kNoPage) stack.push_back(page::link(b));
      continue;
    }
    if (type != static_cast<uint16_t>(storage::PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    size_t n = page::cell_count(b);
    for (size_t i = 0; i < n; ++i) {
      if (cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
      storage::LeafCell cell = storage::leaf_node::read_cell(b, i);
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      std::string name(as_text(cell.key));
      uint32_t h = storage::named_table_hash(name);
      auto [it, fresh] = first_.try_emplace(h, name);
      if (!fresh && it->second != name && !pairs_.contains(h)) {
        pairs_.emplace(h, std::make_pair(it->second, name));
      }
      if (visit) DZ_CHECK(visit(name, cell));
    }
  }
  return {};
}

}  // namespace dz::txn
