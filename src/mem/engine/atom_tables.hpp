// The atom tables and the memory id counters. One atom table per
// (dimension, metric, encryption), shared by the regions with that
// combination and told apart by `region_id`; created on demand inside the
// transaction that creates a region. Ids come from two counters of
// `memory_meta`; an id is reserved when the advancing transaction commits
// and is never handed out again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

inline constexpr std::string_view kNextRegionIdKey = "next_region_id";
inline constexpr std::string_view kNextAtomIdKey = "next_atom_id";

// The CREATE TABLE statements of the two kinds of atom table.
std::string plain_atom_table_sql(std::string_view table, uint16_t dim);
std::string encrypted_atom_table_sql(std::string_view table);

// Creates the table of that combination with its indexes when absent. An
// existing plaintext table is left as it is; an existing encrypted one must
// have its key columns and gets its cursor index checked. Requires: inside
// the caller's open transaction (the caller rolls back on failure).
Result<void, MemoryError> ensure_atom_table(sql::Connection& conn, uint16_t dim, EmbeddingMetric metric,
                                            bool encrypted);

// Makes sure the encrypted atom table has "{table}_ri" on exactly the bare
// columns (region_id, id) without a predicate; creates it when absent, never
// replaces one of another shape.
Result<void, MemoryError> ensure_cursor_index(sql::Connection& conn, std::string_view table);

// Reserves `count` ids from the counter `key` and returns the first.
// Requires: inside the caller's open transaction.
Result<int64_t, MemoryError> next_meta_id(sql::Connection& conn, std::string_view key, int64_t count);
// The write half of `next_meta_id` for a caller that knows the counter holds
// `next`: stores `next + count` and returns it.
// Requires: inside the caller's open transaction.
Result<int64_t, MemoryError> advance_meta_id(sql::Connection& conn, std::string_view key, int64_t next,
                                             int64_t count);

}  // namespace dz::mem
