#include "sql/select/tree_prefix_counts.hpp"

#include <algorithm>
#include <type_traits>

#include "sql/access/leaf_walk.hpp"
#include "sql/access/write_scan_source.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Counts the entries from `cursor` on that begin with `prefix`, to `most`,
// leaving the cursor at the first entry it did not count.
Result<uint64_t, SqlError> count_from(ScanSource& source, std::span<const uint8_t> prefix, uint64_t most,
                                      storage::Cursor& cursor, ScannedCells& counted) {
  uint64_t n = 0;
  while (cursor.valid) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    const bool charged = source.has_budget();
    const storage::Page* leaf = DZ_TRY(source.page(cursor.leaf, {}));
    const storage::BodyView b = leaf->bytes();
    const size_t cells = storage::page::cell_count(b);
    for (; cursor.index < cells; ++cursor.index) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, cursor.index);
      if (n >= most || !starts_with(cell.key, prefix)) return n;
      ++counted.count;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      // The value is not read; its stored bytes count against the budget
      // as a walk's do.
      if (charged) DZ_CHECK(source.charge(cell.value.size()));
      ++n;
    }
    DZ_TRY(btree_next_leaf(cursor, source));
  }
  return n;
}

Result<void, SqlError> count_prefixes(ScanSource& source, std::string_view tree,
                                      std::span<const std::vector<uint8_t>> prefixes, uint64_t most,
                                      std::vector<uint64_t>& counts) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor found = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  storage::Cursor cursor;
  for (const std::vector<uint8_t>& prefix : prefixes) {
    DZ_TRY(btree_seek_onward(cursor, source, found.root_page, prefix));
    counts.push_back(DZ_TRY(count_from(source, prefix, most, cursor, counted)));
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return {};
}

}  // namespace

template <class Txn>
TreePrefixCounts tree_prefix_counts_of(Txn& txn) {
  return [&txn](std::string_view tree, std::span<const std::vector<uint8_t>> prefixes, uint64_t most,
                std::vector<uint64_t>& counts) -> Result<void, SqlError> {
    std::conditional_t<std::is_same_v<Txn, txn::ReadTxn>, ReadScanSource, WriteScanSource> source(txn);
    return count_prefixes(source, tree, prefixes, most, counts);
  };
}

template TreePrefixCounts tree_prefix_counts_of(txn::ReadTxn&);
template TreePrefixCounts tree_prefix_counts_of(txn::WriteTxn&);

}  // namespace dz::sql
