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

bool below(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The leaf the cursor stands on, fetched once for as long as the counts
// stay on it. A source's page stays valid until its next `page` call, so
// any other fetch (a descent, a step to the next leaf) must `forget` it.
class HeldLeaf {
 public:
  explicit HeldLeaf(ScanSource& source) : source_(source) {}

  Result<const storage::Page*, storage::StorageError> get(storage::PageId id) {
    if (page_ == nullptr || id != id_) {
      page_ = DZ_TRY(source_.page(id, {}));
      id_ = id;
    }
    return page_;
  }
  void forget() { page_ = nullptr; }

 private:
  ScanSource& source_;
  storage::PageId id_ = 0;
  const storage::Page* page_ = nullptr;
};

// Moves `cursor` to the first entry not below `start` (its prefix, or past
// that the entries its test tells cannot count). Prefixes come in key order
// and the cursor stands where the previous count stopped, every entry
// before it below `start`: most often that entry or one a few steps on in
// the leaf already held is the one (a key's entries below its start are
// few where a key has few); else the onward seek searches that leaf or
// climbs only as far up the cursor's path as it must.
Result<void, SqlError> seek_from(ScanSource& source, HeldLeaf& held, storage::PageId root,
                                 std::span<const uint8_t> start, storage::Cursor& cursor) {
  constexpr size_t kSteps = 4;
  if (cursor.valid) {
    const storage::BodyView b = DZ_TRY(held.get(cursor.leaf))->bytes();
    const size_t end = std::min<size_t>(storage::page::cell_count(b), cursor.index + kSteps);
    for (size_t i = cursor.index; i < end; ++i) {
      if (!below(storage::leaf_node::read_cell(b, i).key, start)) {
        cursor.index = i;
        return {};
      }
    }
  }
  held.forget();
  DZ_TRY(btree_seek_onward(cursor, source, root, start));
  return {};
}

// Counts the entries from `cursor` on that begin with `prefix` and pass
// `test`, to `most`, leaving the cursor at the first entry it did not visit.
Result<uint64_t, SqlError> count_from(ScanSource& source, HeldLeaf& held, std::span<const uint8_t> prefix,
                                      uint64_t most, TreeEntryTest* test, storage::Cursor& cursor,
                                      ScannedCells& counted) {
  uint64_t n = 0;
  const bool charged = source.has_budget();
  while (cursor.valid) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    storage::BodyView b = DZ_TRY(held.get(cursor.leaf))->bytes();
    const size_t cells = storage::page::cell_count(b);
    for (; cursor.index < cells; ++cursor.index) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, cursor.index);
      if (n >= most || !starts_with(cell.key, prefix)) return n;
      ++counted.count;
      if (cell.kind == storage::ValueKind::Tombstone) continue;
      const size_t value_size = cell.value.size();
      if (test != nullptr) {
        const TreeEntryTest::Verdict verdict = DZ_TRY(test->verdict(cell.key, source));
        if (test->reads_rows()) {
          held.forget();
          b = DZ_TRY(held.get(cursor.leaf))->bytes();
        }
        if (verdict == TreeEntryTest::Verdict::PastPrefix) return n;
        if (verdict == TreeEntryTest::Verdict::Skipped) continue;
      }
      // The value is not read; its stored bytes count against the budget
      // as a walk's do.
      if (charged) DZ_CHECK(source.charge(value_size));
      ++n;
    }
    held.forget();
    DZ_TRY(btree_next_leaf(cursor, source));
  }
  return n;
}

Result<void, SqlError> count_prefixes(ScanSource& source, std::string_view tree,
                                      std::span<const std::span<const uint8_t>> prefixes, uint64_t most,
                                      TreeEntryTest* test, std::vector<uint64_t>& counts) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor found = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  HeldLeaf held(source);
  storage::Cursor cursor;
  std::vector<uint8_t> start;
  for (const std::span<const uint8_t> prefix : prefixes) {
    if (test != nullptr) {
      start.clear();
      test->start(prefix, start);
    }
    DZ_CHECK(seek_from(source, held, found.root_page, test != nullptr ? std::span<const uint8_t>(start) : prefix,
                       cursor));
    counts.push_back(DZ_TRY(count_from(source, held, prefix, most, test, cursor, counted)));
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return {};
}

}  // namespace

template <class Txn>
TreePrefixCounts tree_prefix_counts_of(Txn& txn) {
  return [&txn](std::string_view tree, std::span<const std::span<const uint8_t>> prefixes, uint64_t most,
                TreeEntryTest* test, std::vector<uint64_t>& counts) -> Result<void, SqlError> {
    std::conditional_t<std::is_same_v<Txn, txn::ReadTxn>, ReadScanSource, WriteScanSource> source(txn);
    return count_prefixes(source, tree, prefixes, most, test, counts);
  };
}

template TreePrefixCounts tree_prefix_counts_of(txn::ReadTxn&);
template TreePrefixCounts tree_prefix_counts_of(txn::WriteTxn&);

}  // namespace dz::sql
