// A compiled UPDATE of one stored table in one of two forms:
//
// - key form: the WHERE binds the whole primary key by `key = literal` or
//   `key = $N` conjuncts, so one run reads one row by its key, tests the
//   whole WHERE on it, evaluates the SET list and writes the row with its
//   index entries through the per-row steps of the general executor (or,
//   on a plain table, patches the stored row's cells as the general
//   executor's encoded-row road does);
// - range form: the WHERE is an AND of range comparisons of a single-column
//   primary key on a plain table whose SET columns all have fixed-width
//   cells, so one run walks the key range and patches the rows where they
//   lie (`WriteTxn::table_modify_range_compiled` with `range_visitor`).
//
// Every outcome (rows, counts, errors, stored bytes, the transaction's
// notes) is the general executor's: the forms take the roads it would take
// for the statement, and a run whose values do not fit the plan (a key that
// has no counterpart in the column's type, the encoded-row roads switched
// off) goes to the general executor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/compiled/compiled_write.hpp"
#include "sql/compiled/dml_support.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/encoded_row_plan.hpp"
#include "txn/write_ops.hpp"

namespace dz::sql {

class InPlaceRowRewrite;

class CompiledUpdate final : public CompiledWrite {
 public:
  // The bounds of the range form, in WHERE order.
  using RangeBounds = std::vector<KeyRangeBound>;

  // What one run of the range form keeps while it walks: the rows changed
  // in a copy (written after the walk), the bounds converted to the key
  // column's type (as integers too when they all are), and the row work.
  struct RangeRun {
    txn::KvPairVec pending;
    std::vector<RangeBound> bounds;
    std::optional<std::vector<std::pair<BinaryOperator, int64_t>>> integer_bounds;
    InPlaceRowRewrite* rows = nullptr;
  };

  // `source` is the statement compiled; its expressions are read through
  // the plans, so a run of any other statement object goes to the general
  // executor.
  CompiledUpdate(const Statement& source, std::string table_name, std::variant<BoundKey, RangeBounds> form,
                 std::optional<EncodedRowPlan> encoded, PreparedIndex full_plan, bool clock_free);

  Result<ExecutionResult, SqlError> execute(GeneralExecutor& conn, const Statement& stmt,
                                            std::span<const Value> params, CompiledTxn txn) override;

  bool has_key_form() const { return std::holds_alternative<BoundKey>(form_); }
  bool has_range_form() const { return std::holds_alternative<RangeBounds>(form_); }

  // The range walk's decision for one row (the protocol of the range
  // modification): Stop beyond the range, Keep before it or when the row
  // went to the pending pairs, Changed when it was patched in `value`.
  static Result<txn::ModifyDecision, SqlError> range_visitor(RangeRun& run, txn::ByteView key,
                                                             std::span<uint8_t> value);

 private:
  Result<ExecutionResult, SqlError> run_key(GeneralExecutor& conn, const Statement& stmt, const TableSchema& table,
                                            txn::WriteTxn& txn, std::span<const Value> params);
  Result<ExecutionResult, SqlError> run_range(GeneralExecutor& conn, const Statement& stmt, const TableSchema& table,
                                              txn::WriteTxn& txn, std::span<const Value> params);

  std::variant<BoundKey, RangeBounds> form_;
  std::optional<EncodedRowPlan> encoded_;  // the general executor's encoded-row plan of the SET list
  PreparedIndex full_plan_;
  std::vector<std::string> set_columns_;
};

// The compiled form of an UPDATE, or none when the statement has neither
// form or its table needs the general executor (see dml_support.hpp).
std::shared_ptr<CompiledStatement> compile_update(const Schema& schema, const Statement& stmt);

}  // namespace dz::sql
