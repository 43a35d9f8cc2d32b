// Many rows of one table in few INSERT statements: each statement carries a
// chunk of rows, and the chunk sizes come from a short fixed list, so that a
// handful of statement texts (each parsed and compiled once) serves every
// batch size.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// `head` ("INSERT INTO t (a, b) VALUES ") followed by `rows` copies of
// `shape` ("(?, ?, 0)"), each '?' replaced by the next parameter number.
std::string multi_row_insert_sql(std::string_view head, std::string_view shape, size_t rows);

// The chunk sizes `rows` rows go out in, largest first: whole chunks of the
// largest size, then the powers of two that make up the rest.
std::vector<size_t> insert_chunk_sizes(size_t rows);

// Inserts the rows whose parameters `params` holds, `per_row` of them per
// row in row order, chunk by chunk inside the caller's transaction.
Result<void, MemoryError> insert_rows(sql::Connection& conn, std::string_view head, std::string_view shape,
                                      size_t per_row, std::span<const sql::Value> params, const CancelFlag& cancel);

}  // namespace dz::mem
