// UPDATE of an exact primary-key range whose written columns all have
// fixed-width cells: the rows are changed where they lie, inside the write
// transaction's own copies of the leaf pages. A row that cannot be patched
// there (stored under an older, narrower layout, or holding a cell of
// another kind) is changed in a copy and deferred to a batch write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/encoded_row_plan.hpp"
#include "txn/write_ops.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Every SET column and stored generated column is NOT NULL, of a
// fixed-width type, and without a DEFAULT other than a literal of exactly
// that type.
bool in_place_eligible(const TableSchema& table, const EncodedRowPlan& plan);

// Where a key stands against the range's bounds on the first key column.
enum class RangeStep : uint8_t { Inside, Before, Past };
RangeStep range_step(const Value& first_key_value, std::span<const RangeBound> bounds);
// The same for a stored row key of `table`, decoded as a whole (a malformed
// later column fails as decoding the key fails); a one-column key is
// decoded without building a list of its values.
Result<RangeStep, SqlError> key_range_step(std::span<const uint8_t> key, const TableSchema& table,
                                           std::span<const RangeBound> bounds);

// The work on one row of such a range: the row is patched where it lies
// when every written cell keeps its size, else changed in a copy that goes
// to a deferred batch. A NOT NULL violation leaves its row alone and is
// kept (the first one only) for `finish`: as on the general path, the
// evaluation errors of later rows come before it.
class InPlaceRowRewrite {
 public:
  // All four outlive the object.
  InPlaceRowRewrite(const TableSchema& table, const EncodedRowPlan& plan, const PreparedIndex& full_plan,
                    const EvalSession& session);
  // Changed when the row was patched in `value`; Keep when it went to
  // `deferred` or a NOT NULL violation refused it.
  Result<txn::ModifyDecision, SqlError> rewrite(txn::ByteView key, std::span<uint8_t> value,
                                                txn::KvPairVec& deferred);
  // After the walk: the kept NOT NULL violation, if any, marks the
  // transaction failed (rows before it changed in their pages) and is the
  // statement's error.
  Result<void, SqlError> finish(txn::WriteTxn& txn);

 private:
  const TableSchema& table_;
  const EncodedRowPlan& plan_;
  const PreparedIndex& full_plan_;
  const EvalSession& session_;
  Row working_;
  std::vector<Value> widen_scratch_;
  std::vector<uint8_t> spare_;
  std::optional<SqlError> not_null_;
  // The SET list's session over `working_`, installed for the object's life
  // (the walk) so that rows do not set up the zone and today's date one by
  // one; one that cannot be installed leaves each evaluation to meet the
  // clock check's error itself.
  const EvalSession reads_working_;
  const EvalSessionScope installed_;
};

// Rewrites the rows of the range; answers the number of rows changed, in
// their pages and through the deferred batch together.
Result<uint64_t, SqlError> rewrite_range_in_place(txn::WriteTxn& txn, const TableSchema& table,
                                                  const EncodedRowPlan& plan, const PreparedIndex& full_plan,
                                                  const path::PkRange& range, const EvalSession& session);

}  // namespace dz::sql
