// The lookups that enforce a parent's foreign keys from the child side when
// UPDATE or DELETE changes the parent: whether a change touches the key a
// foreign key references, the referencing entries found by a prefix scan of
// the child index that backs the key (never a scan of the child table), the
// child rows behind them, and the RESTRICT check made before a row is
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/foreign_keys.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// One referencing entry of a backing index: its key and the key of the
// child row it belongs to.
struct ChildEntry {
  std::vector<uint8_t> index_key;
  std::vector<uint8_t> row_key;
};

// Whether changing `old_row` of `parent` into `new_row` (none: deleting it)
// touches the key `fk` references. A key with a NULL part is never
// referenced; TEXT compares under the key's collation (NOCASE 'abc' and
// 'ABC' are the same key).
Result<bool, SqlError> parent_key_affected(const TableSchema& parent, const ForeignKeyConstraint& fk,
                                           std::span<const Value> old_row, const std::optional<Row>& new_row);

// The encoded key `fk` references in the parent row.
std::vector<uint8_t> fk_parent_key_bytes(const ResolvedForeignKey& resolved, std::span<const Value> old_row);

// The first B-tree index of the child without predicate whose keys are
// exactly the foreign key's columns, collated like the key where the key is
// not binary. ForeignKeyViolation "no index backs the foreign key on 'c'"
// when there is none.
Result<const IndexDef*, SqlError> fk_backing_index(const TableSchema& child, const ForeignKeyConstraint& fk,
                                                   std::span<const Collation> collations);

// The entries of the backing index that reference `parent_key`; under
// non-binary collations each is confirmed against its child row.
Result<std::vector<ChildEntry>, SqlError> fk_child_entries(txn::WriteTxn& txn, const TableSchema& child,
                                                           const ForeignKeyConstraint& fk, const IndexDef& index,
                                                           std::span<const Collation> collations,
                                                           std::span<const uint8_t> parent_key,
                                                           const EvalSession& session);

// The child rows of the entries, in entry order; rows already gone are
// skipped.
Result<std::vector<TargetRow>, SqlError> fetch_child_rows(txn::WriteTxn& txn, const TableSchema& child,
                                                          std::span<const ChildEntry> entries,
                                                          const EvalSession& session);

// What one foreign key that references a changed parent row points at.
struct ReferencingRows {
  ResolvedForeignKey resolved;
  const IndexDef* index = nullptr;
  std::vector<uint8_t> parent_key;
  std::vector<ChildEntry> entries;
};

// Nothing when the change does not touch the key; otherwise the backing
// index and the referencing entries.
Result<std::optional<ReferencingRows>, SqlError> find_referencing_rows(txn::WriteTxn& txn, const TableSchema& parent,
                                                                      const FkChild& child,
                                                                      std::span<const Value> old_row,
                                                                      const std::optional<Row>& new_row,
                                                                      const EvalSession& session);

// Refuses the change of the parent row under `key` when a RESTRICT foreign
// key still references it: a deleted row may be referenced only by itself,
// an updated key not at all. "cannot change 'p': referenced by 'c'".
Result<void, SqlError> check_restrict_references(txn::WriteTxn& txn, const Schema& schema, const TableSchema& table,
                                                 std::span<const uint8_t> key, std::span<const Value> old_row,
                                                 const std::optional<Row>& new_row, const EvalSession& session);

// The error RESTRICT gives.
SqlError restrict_violation(const TableSchema& parent, const TableSchema& child);

}  // namespace dz::sql
