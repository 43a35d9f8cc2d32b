// Visiting reads inside the write transaction: every entry of a table, or
// the entries from a start key until the visitor stops. Both see the
// transaction's own changes, hand out keys and inline values as views into
// the page, assemble overflow values, and charge the read budget.
#include "base/le.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/page_reader.hpp"
#include "txn/read_txn.hpp"
#include "txn/scan_charge.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;

namespace {

StorageError interrupted() { return StorageError(StorageErrorKind::Interrupted); }

// The visitor's answer as a walk result: true continues.
// A failed visitor ends the walk; the caller returns the visitor's own
// error in place of the one given here.
Result<bool, StorageError> step_of(ScanStep step) {
  if (step == ScanStep::Failed) return fail(interrupted());
  return step == ScanStep::Continue;
}

}  // namespace

Result<void, StorageError> WriteTxn::for_each_erased(std::string_view table,
                                                     ScanVisitorRef visitor) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  const PageId root = tables_.at(table_key(table)).root;
  ReadBudgetCharge charge(*manager_);
  DZ_CHECK(load_subtree(root));
  storage::CursorPageSource source = [&](PageId id) -> Result<const Page*, StorageError> {
    auto it = dirty_.find(id);
    if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(id));
    return it->second.get();
  };
  storage::Cursor cursor = DZ_TRY(storage::Cursor::seek_first(source, root));
  // Each leaf is looked up once and its cells read in turn (a table scan
  // visits every cell, the page lookup per cell was most of its cost).
  while (cursor.valid) {
    storage::BodyView b = page(cursor.leaf).bytes();
    const size_t count = page::cell_count(b);
    for (size_t i = cursor.index; i < count; ++i) {
      if (token_.is_cancelled()) return fail(interrupted());
      ++charge.amount;
      storage::LeafCell cell = leaf_node::read_cell(b, i);
      if (cell.kind == ValueKind::Overflow) {
        Bytes key(cell.key.begin(), cell.key.end());
        Bytes value = DZ_TRY(read_overflow_value(load_u32(cell.value.data()),
                                                 load_u32(cell.value.data() + 4)));
        DZ_TRY(step_of(visitor.call(visitor.context, key, value)));
      } else if (cell.kind == ValueKind::Inline) {
        DZ_CHECK(charge_budget(budget_.get(), cell.value.size()));
        DZ_TRY(step_of(visitor.call(visitor.context, cell.key, cell.value)));
      }
    }
    DZ_TRY(cursor.next_leaf(source));
  }
  return {};
}

Result<void, StorageError> WriteTxn::scan_from_erased(std::string_view table, ByteView start,
                                                      ScanVisitorRef visitor) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  const PageId root = tables_.at(table_key(table)).root;
  ReadBudgetCharge charge(*manager_);
  WriteTxnPageReader reader(*manager_, dirty_, ReaderBounds{base_->txn_id, base_->high_water_mark});
  storage::CursorPageSource source = [&](PageId id) -> Result<const Page*, StorageError> {
    auto got = DZ_TRY(reader.get(id));
    return got.second;
  };
  OverflowPageSource chain_source = [&](PageId id) { return reader.source(id); };
  OverflowPageLoader chain_loader = [&](PageId id) { return reader.fetch(id); };
  storage::Cursor cursor = DZ_TRY(storage::Cursor::seek(source, root, start));
  while (cursor.valid) {
    const Page* leaf = DZ_TRY(source(cursor.leaf));
    storage::BodyView b = leaf->bytes();
    const size_t n = page::cell_count(b);
    for (size_t i = cursor.index; i < n; ++i) {
      if (token_.is_cancelled()) return fail(interrupted());
      ++charge.amount;
      storage::LeafCell cell = leaf_node::read_cell(b, i);
      bool go_on = true;
      if (cell.kind == ValueKind::Inline) {
        DZ_CHECK(charge_budget(budget_.get(), cell.value.size()));
        go_on = DZ_TRY(step_of(visitor.call(visitor.context, cell.key, cell.value)));
      } else if (cell.kind == ValueKind::Overflow) {
        Bytes key(cell.key.begin(), cell.key.end());
        Bytes value = DZ_TRY(txn::read_overflow_value(
            chain_source, chain_loader, load_u32(cell.value.data()),
            load_u32(cell.value.data() + 4), &token_, budget_.get(), base_->merkle_scheme));
        go_on = DZ_TRY(step_of(visitor.call(visitor.context, key, value)));
      }
      if (!go_on) return {};
    }
    DZ_TRY(cursor.next_leaf(source));
  }
  return {};
}

}  // namespace dz::txn
