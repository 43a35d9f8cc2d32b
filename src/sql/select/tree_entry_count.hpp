// A stored tree's entry count as the statement's transaction keeps it: what
// the keyed subquery roads weigh their outer rows against, without reading
// the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace dz::sql {

// Nothing when the count cannot be had (no such tree).
using TreeEntryCount = std::function<std::optional<uint64_t>(std::string_view tree)>;

// The count of `txn`'s own snapshot (ReadTxn) or transaction (WriteTxn).
template <class Txn>
TreeEntryCount tree_entry_count_of(Txn& txn);

}  // namespace dz::sql
