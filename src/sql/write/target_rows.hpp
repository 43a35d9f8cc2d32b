// Collecting the rows an UPDATE or DELETE may change, before it changes any:
// the planner narrows the candidates by the WHERE clause (never through an
// inverted index), the rows are read through the write transaction, so the
// statement sees what the transaction wrote before it, and decoded whole.
// No expression is evaluated here: the caller tests the WHERE on every row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// The columns a statement reads of each target row, ascending; nothing:
// every column.
using TargetColumns = std::optional<std::vector<size_t>>;

// Decodes the stored rows of one table: DEFAULTs of cells an old row lacks,
// VIRTUAL columns computed. With `wanted`, only those columns (and what
// their VIRTUAL columns read) are filled; the others stay NULL. `session`
// supplies the cancel flag.
class StoredRowDecoder {
 public:
  StoredRowDecoder(const TableSchema& table, const EvalSession& session, const TargetColumns& wanted = std::nullopt);
  Result<Row, SqlError> decode(std::span<const uint8_t> key, std::span<const uint8_t> bytes) const;
  // The row under `key`, nothing when the table has no such row.
  Result<std::optional<Row>, SqlError> read(txn::WriteTxn& txn, std::span<const uint8_t> key) const;

 private:
  const TableSchema& table_;
  const EvalSession& session_;
  PreparedIndex plan_;
};

struct MutationTargets {
  std::vector<TargetRow> rows;
  // True: every row satisfies the WHERE already (its test on the stored
  // bytes stood for it, or key probes that are the whole WHERE found it),
  // so the caller need not test it again.
  bool where_applied = false;
};

// Every row the WHERE clause (null: none) can select, in path order (key
// order, or index order for an index path), decoded as far as `wanted`
// asks; `wanted` must hold every column the WHERE reads.
Result<MutationTargets, SqlError> scan_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                        const Expr* where, const EvalSession& session,
                                                        const TargetColumns& wanted = std::nullopt);

// The same over a given path. An inverted-index path is a program error
// (the planner is never asked for one here) and throws std::logic_error.
Result<std::vector<TargetRow>, SqlError> collect_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                                  const AccessPath& path,
                                                                  const EvalSession& session,
                                                                  const TargetColumns& wanted = std::nullopt);

// Every row the key or index bounds of the WHERE's conjuncts without a
// subquery can select, in key order (the order a whole read gives), decoded
// whole; the whole table when they bound nothing. The conjuncts with a
// subquery are left to the caller, who tests the whole WHERE on each row.
Result<std::vector<TargetRow>, SqlError> bounded_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                                  const Expr& where, const EvalSession& session);

// Lends the rows' values to `use` as one span of rows: moved out and back,
// not copied, so the subquery roads that size their inner reads by the
// outer rows see the target rows.
Result<void, SqlError> lend_target_values(std::vector<TargetRow>& targets,
                                          const std::function<Result<void, SqlError>(std::span<const Row>)>& use);

// How many column values `StoredRowDecoder` has decoded on this thread:
// tests bound the work of a statement by it.
uint64_t target_columns_decoded_for_testing();

}  // namespace dz::sql
