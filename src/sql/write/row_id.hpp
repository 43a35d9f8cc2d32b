// The largest INTEGER row key of a table as the write transaction sees it.
// Omitted INTEGER primary keys and the hidden key of keyless tables count
// up from it, and a key beyond it is a plain append. The value is kept in
// the transaction's per-table side entry, which the storage layer drops
// whenever something else changes the table, so it is found again by a
// search only after a foreign write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Nothing for an empty table. Requires: every key of the table is one
// encoded INTEGER (an INTEGER primary key or the hidden row key).
Result<std::optional<int64_t>, SqlError> largest_integer_key(txn::WriteTxn& txn, std::string_view table);

// Remembers the largest key after this statement's own writes.
void remember_largest_integer_key(txn::WriteTxn& txn, std::string_view table, int64_t key);

}  // namespace dz::sql
