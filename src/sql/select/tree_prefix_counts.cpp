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

Result<void, SqlError> count_prefixes(ScanSource& source, std::string_view tree,
                                      std::span<const std::vector<uint8_t>> prefixes, uint64_t most,
                                      std::vector<uint64_t>& counts) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor found = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  for (const std::vector<uint8_t>& prefix : prefixes) {
    uint64_t n = 0;
    DZ_CHECK(walk_leaves_from(
        source, found.root_page, prefix, counted, false, true,
        [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); },
        [&](std::span<const uint8_t>, std::span<const uint8_t>) -> Result<bool, SqlError> { return ++n < most; }));
    counts.push_back(n);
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
