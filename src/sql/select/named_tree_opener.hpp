// The callback through which EXPLAIN opens named trees of the statement's
// read snapshot: the root of a tree, or nothing when no tree has the name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

using NamedTreeOpener = std::function<Result<std::optional<uint32_t>, SqlError>(std::string_view tree)>;

// Holds `txn` by reference: the opener must not outlive the snapshot.
NamedTreeOpener make_named_tree_opener(txn::ReadTxn& txn);

}  // namespace dz::sql
