#include "sql/schema/read_txn_catalog.hpp"

#include <vector>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/manager.hpp"
#include "txn/visited_pages.hpp"

namespace dz::sql {

namespace {

using storage::PageId;
using storage::PageType;
using storage::StorageError;
using storage::StorageErrorKind;

constexpr size_t kOverflowRefBytes = 8;  // first page u32, total length u32

}  // namespace

uint64_t ReadTxnCatalog::manager_id() const { return txn_.manager().id(); }

Result<CatalogTreeState, SqlError> ReadTxnCatalog::tree_state(std::string_view tree) {
  auto resolved = txn_.resolve_table(tree);
  if (!resolved) {
    if (resolved.error().is(StorageErrorKind::TableNotFound)) return CatalogTreeState{};
    return fail(SqlError(std::move(resolved).error()));
  }
  const storage::Page* root = DZ_TRY(txn_.load_page(resolved->root_page));
  return CatalogTreeState{true, resolved->root_page, storage::page::owner_stamp(root->bytes())};
}

Result<void, SqlError> ReadTxnCatalog::scan_tree(std::string_view tree, const EntryVisitor& visit) {
  if (cancel_.is_cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor d = DZ_TRY(txn_.resolve_table(tree));

  // Check every page first; collect the leaves left to right.
  std::vector<const storage::Page*> leaves;
  std::vector<PageId> stack{d.root_page};
  txn::VisitedPages visited;
  while (!stack.empty()) {
    if (cancel_.is_cancelled()) return fail(SqlError::interrupted());
    const PageId id = stack.back();
    stack.pop_back();
    if (!visited.insert(id)) return fail(SqlError(StorageError(StorageErrorKind::DatabaseCorrupted)));
    const storage::Page* page = DZ_TRY(txn_.load_page(id));
    const storage::BodyView b = page->bytes();
    const uint16_t type = storage::page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      const PageId right = storage::page::link(b);
      if (right != storage::kNoPage) stack.push_back(right);
      for (size_t i = storage::page::cell_count(b); i-- > 0;) stack.push_back(storage::branch_node::read_cell(b, i).child);
    } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
      leaves.push_back(page);
    } else {
      return fail(SqlError(StorageError::invalid_page_type(type, id)));
    }
  }

  for (const storage::Page* page : leaves) {
    const storage::BodyView b = page->bytes();
    for (size_t i = 0, n = storage::page::cell_count(b); i < n; ++i) {
      if (cancel_.is_cancelled()) return fail(SqlError::interrupted());
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, i);
      if (cell.kind == storage::ValueKind::Inline) {
        DZ_CHECK(txn::charge_budget(budget_.get(), cell.value.size()));
        DZ_CHECK(visit(cell.key, cell.value));
      } else if (cell.kind == storage::ValueKind::Overflow) {
        if (cell.value.size() < kOverflowRefBytes) return fail(SqlError(StorageError(StorageErrorKind::DatabaseCorrupted)));
        const txn::Bytes value = DZ_TRY(txn_.read_overflow(load_u32(cell.value.data()), load_u32(cell.value.data() + 4)));
        DZ_CHECK(visit(cell.key, value));
      }
    }
  }
  return {};
}

}  // namespace dz::sql
