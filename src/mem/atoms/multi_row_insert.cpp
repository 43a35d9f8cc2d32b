#include "mem/atoms/multi_row_insert.hpp"

#include "mem/engine/memory_sql.hpp"

namespace dz::mem {
namespace {

constexpr size_t kLargestChunk = 16;

}  // namespace

std::string multi_row_insert_sql(std::string_view head, std::string_view shape, size_t rows) {
  std::string out(head);
  size_t next = 1;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    for (char c : shape) {
      if (c == '?') {
        out += '$';
        out += std::to_string(next++);
      } else {
        out += c;
      }
    }
  }
  return out;
}

std::vector<size_t> insert_chunk_sizes(size_t rows) {
  std::vector<size_t> out(rows / kLargestChunk, kLargestChunk);
  for (size_t size = kLargestChunk / 2; size > 0; size /= 2) {
    if (rows & size) out.push_back(size);
  }
  return out;
}

Result<void, MemoryError> insert_rows(sql::Connection& conn, std::string_view head, std::string_view shape,
                                      size_t per_row, std::span<const sql::Value> params, const CancelFlag& cancel) {
  size_t at = 0;
  // The chunks come largest first, so every full chunk shares one text.
  std::string statement;
  size_t statement_rows = 0;
  for (size_t rows : insert_chunk_sizes(params.size() / per_row)) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    if (rows != statement_rows) {
      statement = multi_row_insert_sql(head, shape, rows);
      statement_rows = rows;
    }
    DZ_TRY(execute_params(conn, statement, params.subspan(at, rows * per_row)));
    at += rows * per_row;
  }
  return {};
}

}  // namespace dz::mem
