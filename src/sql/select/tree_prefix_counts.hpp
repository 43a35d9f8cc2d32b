// How many entries of a stored tree begin with each of a list of key
// prefixes, counted from the entries' keys alone: what answers a keyed
// EXISTS or COUNT(*) subquery whose only condition ties a column leading a
// tree to the outer row, without reading an inner row.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Appends to `counts`, per prefix, the entries of `tree` whose key begins
// with it, counting no further than `most` (1: whether one exists). Every
// entry visited counts as scanned. Requires prefixes in key order, each
// above the one before, none a prefix of another (encoded values).
using TreePrefixCounts = std::function<Result<void, SqlError>(
    std::string_view tree, std::span<const std::span<const uint8_t>> prefixes, uint64_t most,
    std::vector<uint64_t>& counts)>;

// The counts as `txn`'s own snapshot (ReadTxn) or transaction (WriteTxn)
// sees the tree.
template <class Txn>
TreePrefixCounts tree_prefix_counts_of(Txn& txn);

}  // namespace dz::sql
