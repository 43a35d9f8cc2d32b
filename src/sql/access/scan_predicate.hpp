// Deciding whether one stored entry qualifies under a WHERE and producing
// its row. A WHERE compiled for a full scan resolves its column references
// once; entry qualification evaluates the WHERE with the general evaluator,
// through a decode plan when one is given. Both apply the scans' truth rule:
// NULL, FALSE and INTEGER 0 reject, every other value keeps the row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

bool scan_truth(const Value& v);

// A WHERE with resolved column positions. Borrows the expression it was
// compiled from (fall-back nodes point into it).
struct ScanPredicate {
  enum class Kind : uint8_t { Literal, Column, Parameter, Binary, Unary, IsNull, IsNotNull, FallBack };
  Kind kind = Kind::FallBack;
  Value literal;
  size_t index = 0;  // Column: position; Parameter: N
  BinaryOperator op = BinaryOperator::Eq;
  UnaryOperator unary = UnaryOperator::Not;
  uint8_t collation = 255;
  std::unique_ptr<ScanPredicate> left;   // Binary; the child of Unary, IsNull, IsNotNull
  std::unique_ptr<ScanPredicate> right;  // Binary
  const Expr* fallback = nullptr;
};

ScanPredicate compile_scan_predicate(const Expr& e, const ColumnMap& columns);

struct ScanPredicateContext {
  std::span<const Value> row;  // as wide as the table
  const ColumnMap* columns = nullptr;
  std::span<const Value> params;  // empty: the statement's thread parameters
  const CancelFlag* cancel = nullptr;
};

Result<Value, SqlError> eval_scan_predicate(const ScanPredicate& node, const ScanPredicateContext& ctx);

// An IndexDecodePlan with the table's column map and the WHERE it was built
// for. Rows produced through it are as wide as the table, the columns the
// plan does not read left NULL.
struct PlannedDecode {
  const IndexDecodePlan* plan = nullptr;
  const ColumnMap* columns = nullptr;
  const Expr* where = nullptr;
  // Without `plan`: the table's whole-row template, kept by the caller (a
  // compiled plan) so that a scan need not build one per run; null builds
  // it per scan.
  const RowTemplate* whole = nullptr;
};

// Qualifies entries of one table under one WHERE (null: none), decoding
// through `planned` when given, else whole rows. Built once per scan.
class EntryQualifier {
 public:
  EntryQualifier(const TableSchema& table, const Expr* where, const PlannedDecode* planned, const CancelFlag* cancel);
  // `whole_` may point into the object itself.
  EntryQualifier(const EntryQualifier&) = delete;
  EntryQualifier& operator=(const EntryQualifier&) = delete;
  // The row when the entry qualifies, none when it does not.
  Result<std::optional<Row>, SqlError> operator()(std::span<const uint8_t> key, std::span<const uint8_t> value) const;
  // Decodes the row that an entry produces without testing the WHERE.
  Result<Row, SqlError> produce(std::span<const uint8_t> key, std::span<const uint8_t> value) const;

 private:
  const TableSchema& table_;
  const Expr* where_;
  const PlannedDecode* planned_;
  EvalSession session_;
  std::optional<RowTemplate> owned_whole_;
  const RowTemplate* whole_ = nullptr;  // used when `planned_` is null
};

Result<std::optional<Row>, SqlError> scan_entry_passes_filter(const TableSchema& table, std::span<const uint8_t> key,
                                                              std::span<const uint8_t> value, const Expr* where,
                                                              const PlannedDecode* planned, const CancelFlag* cancel);

// Fails with the resolver's error when a plain column reference of the
// WHERE (outside subqueries) names no column of the table, or several.
Result<void, SqlError> check_where_columns(const Expr& where, const ColumnMap& columns);

}  // namespace dz::sql
