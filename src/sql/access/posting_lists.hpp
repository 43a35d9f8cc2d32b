// Posting lists of an inverted index read as row keys: the full-text and
// JSON index scans and the keys-only full-text road share them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

using RowKeys = std::vector<std::vector<uint8_t>>;

// The row keys of one probe key's postings, in key order.
Result<RowKeys, SqlError> posting_row_keys(ScanSource& source, const txn::TableDescriptor& tree,
                                           std::span<const uint8_t> probe);

// The keys in both sorted lists, testing the flag every 256 steps.
Result<RowKeys, SqlError> intersect_row_keys(RowKeys running, const RowKeys& other, CancelPoll& poll);

}  // namespace dz::sql
