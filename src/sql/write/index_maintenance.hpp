// Keeping a table's secondary indexes in step with a row that UPDATE or
// DELETE changes: B-tree entries (plain, unique, expression keys, partial
// predicates) and the postings of full-text and GIN indexes. ANN indexes
// have no per-row entries. Every entry embeds or points at the row key, so
// a moved row rewrites every index.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Whether the row is inside the index (always without a predicate).
Result<bool, SqlError> row_in_partial_index(const TableSchema& table, const IndexDef& index,
                                            std::span<const Value> row, const EvalSession& session);

// Removes the row's entries from index `index`. `key_values` are the row's
// key values, `key_bytes` their encoding.
Result<void, SqlError> remove_index_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                            std::span<const Value> row, std::span<const Value> key_values,
                                            std::span<const uint8_t> key_bytes, const EvalSession& session);

// Keys laid end to end in one buffer: key i ends at `ends[i]`.
struct PackedKeys {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  std::span<const uint8_t> at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::span<const uint8_t>(bytes).subspan(begin, ends[i] - begin);
  }
};

// Appends the keys of the row's entries in index `index` (the ones
// `remove_index_entries` removes) to `out`.
Result<void, SqlError> append_index_entry_keys(PackedKeys& out, const TableSchema& table, const IndexDef& index,
                                               std::span<const Value> row, std::span<const Value> key_values,
                                               std::span<const uint8_t> key_bytes, const EvalSession& session);

// Removes the row's entries from every index whose predicate it meets.
Result<void, SqlError> remove_row_index_entries_all(txn::WriteTxn& txn, const TableSchema& table,
                                                    std::span<const Value> row, std::span<const Value> key_values,
                                                    std::span<const uint8_t> key_bytes, const EvalSession& session);

// Puts the row's postings into a full-text or GIN index (nothing for ANN).
Result<void, SqlError> insert_inverted_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                               std::span<const Value> row, std::span<const uint8_t> key_bytes,
                                               const EvalSession& session);

// Whether an update that keeps the row's key changes index `index` only
// where the row's terms differ: a GIN entry is a term and the row key with
// no value, so an entry both rows hold stays as it is, and its leaf is not
// rewritten.
bool updated_by_term_difference(const IndexDef& index);

// The row's distinct terms in a full-text or GIN index, sorted.
Result<std::vector<std::vector<uint8_t>>, SqlError> inverted_terms(const IndexDef& index, std::span<const Value> row,
                                                                    const EvalSession& session);

// Removes the entries of `old_terms` the new row lacks and inserts the new
// row's terms that `old_terms` lacks (sorted, as inverted_terms gives them).
// Requires: updated_by_term_difference(index), and the row key unchanged.
Result<void, SqlError> update_inverted_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                                               std::span<const std::vector<uint8_t>> old_terms,
                                               std::span<const Value> new_row, std::span<const uint8_t> key_bytes,
                                               const EvalSession& session);

// Per index, in the table's order: (remove the old entries, insert new
// ones). An index changes when a key item's column changed (an expression
// key: a column it reads) or the row key moved; a partial index also when
// the row enters or leaves it.
struct IndexChange {
  bool remove = false;
  bool insert = false;
};
Result<std::vector<IndexChange>, SqlError> index_change_plan(const TableSchema& table, std::span<const Value> old_row,
                                                             std::span<const Value> new_row, bool key_changed,
                                                             const EvalSession& session);

}  // namespace dz::sql
