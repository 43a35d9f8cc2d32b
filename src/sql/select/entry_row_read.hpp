// The row an index entry names, read through the walk's own source by the
// entry tests that look at rows: a keyed EXISTS testing a column its index
// lacks, a keyed aggregate folding the rows of a key's entries.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/types.hpp"

namespace dz::sql {

struct EntryRow {
  txn::ByteView key;     // the row key the entry ends with
  txn::ByteView stored;  // the row's stored bytes, valid as `find`'s view is
};

// Reads the row that `entry_key`, an entry of an index whose values take its
// first `index_parts` parts, names in `tree`. The read counts as a scan's
// would, one row scanned and its bytes against the source's budget.
// Nothing when the row is gone.
Result<std::optional<EntryRow>, SqlError> read_entry_row(std::span<const uint8_t> entry_key, size_t index_parts,
                                                         std::string_view tree, ScanSource& source, txn::Bytes& spill);

}  // namespace dz::sql
