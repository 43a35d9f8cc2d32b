// The one way SQL write transactions end in success: commit, publishing
// around it what the transaction did to tables for the ANN top-k path.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Commits `txn` and returns the commit generation. The schema's change
// records are taken whatever the outcome: written tables lose their cached
// indexes, append-only tables keep the ones that can absorb the appends; a
// failed commit marks every recorded table failed and returns the storage
// error unchanged.
Result<uint64_t, SqlError> commit_write_txn(txn::WriteTxn&& txn, const Schema& schema);

}  // namespace dz::sql
