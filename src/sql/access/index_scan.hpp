// The byte-level steps of secondary-index scans, shared with the other
// executors that walk index trees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// The prefix followed by the encoding of the largest lower bound (past
// every key holding an exclusive bound's value); nothing when no bound is a
// lower bound. A seek position only: bounds are enforced per entry.
std::optional<std::vector<uint8_t>> encode_scan_bounds(std::span<const uint8_t> prefix,
                                                       const std::vector<RangeBound>& bounds);

// The seek position of a backward walk: entries below it are the prefix's
// and lie under every upper bound (the smallest of the prefix followed by an
// exclusive bound's encoding, or by the successor of an inclusive one's);
// nothing when every key of the tree may qualify.
std::optional<std::vector<uint8_t>> encode_scan_upper_bound(std::span<const uint8_t> prefix,
                                                            const std::vector<RangeBound>& bounds);

enum class ScanRangePosition : uint8_t { Inside = 0, Below = 1, Above = 2 };

// Where an index entry's key column after the equality prefix lies.
Result<ScanRangePosition, SqlError> scan_row_in_range(std::span<const uint8_t> key, size_t eq_count,
                                                      const std::vector<RangeBound>& bounds, size_t key_column_count);

// The row key an index entry points at: a unique entry's value, else the
// bytes after the entry's key columns (the primary key, or the hidden row key
// of a table without one).
Result<std::vector<uint8_t>, SqlError> index_entry_row_key(std::span<const uint8_t> key,
                                                           std::span<const uint8_t> value, bool unique,
                                                           size_t index_key_columns);

// The bytes of a key's first `columns` values (key values are
// self-delimiting: a key that starts with them holds those values).
Result<size_t, SqlError> leading_values_size(std::span<const uint8_t> key, size_t columns);

class ScanSource;
// The row keys a key list reaches, ascending and unique; rows named by an
// index may be gone.
Result<std::vector<std::vector<uint8_t>>, SqlError> key_list_row_keys(ScanSource& source, const path::KeyList& p);

}  // namespace dz::sql
