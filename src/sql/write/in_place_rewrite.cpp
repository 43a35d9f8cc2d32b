#include "sql/write/in_place_rewrite.hpp"

#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_cell_rewrite.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/write/upsert_single_pass.hpp"

namespace dz::sql {

namespace {

bool fixed_width_kind(ValueKind k) {
  switch (k) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval: return true;
    default: return false;
  }
}

bool column_eligible(const ColumnDef& c) {
  if (c.nullable || !fixed_width_kind(c.data_type.kind())) return false;
  if (!c.default_expr) return true;
  const auto* literal = (*c.default_expr)->as<expr::Literal>();
  return literal != nullptr && literal->value.kind() == c.data_type.kind();
}

// Whether every written slot holds a cell of its column's type, so that
// the new cells keep their sizes.
Result<bool, SqlError> cells_match(const TableSchema& table, const EncodedRowPlan& plan,
                                   std::span<const uint8_t> row) {
  auto matches = [&](size_t column, size_t slot) -> Result<bool, SqlError> {
    const RowCellPosition at = DZ_TRY(locate_row_cell(row, slot));
    if (at.state != RowCellPosition::State::Cell) return false;
    return row[at.pos] == key_tag_of(table.columns[column].data_type.kind());
  };
  for (const AssignmentPlan& a : plan.assignments) {
    if (!DZ_TRY(matches(a.column, a.slot))) return false;
  }
  for (const ColumnLoad& g : plan.generated) {
    if (!DZ_TRY(matches(g.column, g.slot))) return false;
  }
  return true;
}

}  // namespace

bool in_place_eligible(const TableSchema& table, const EncodedRowPlan& plan) {
  for (const AssignmentPlan& a : plan.assignments) {
    if (!column_eligible(table.columns[a.column])) return false;
  }
  for (const ColumnLoad& g : plan.generated) {
    if (!column_eligible(table.columns[g.column])) return false;
  }
  return true;
}

RangeStep range_step(const Value& v, std::span<const RangeBound> bounds) {
  for (const RangeBound& b : bounds) {
    const Ordering o = v.cmp_full(b.value);
    switch (b.op) {
      case BinaryOperator::Lt:
        if (o != Ordering::Less) return RangeStep::Past;
        break;
      case BinaryOperator::LtEq:
        if (o == Ordering::Greater) return RangeStep::Past;
        break;
      case BinaryOperator::Gt:
        if (o != Ordering::Greater) return RangeStep::Before;
        break;
      case BinaryOperator::GtEq:
        if (o == Ordering::Less) return RangeStep::Before;
        break;
      default: break;
    }
  }
  return RangeStep::Inside;
}

Result<uint64_t, SqlError> rewrite_range_in_place(txn::WriteTxn& txn, const TableSchema& table,
                                                  const EncodedRowPlan& plan, const PreparedIndex& full_plan,
                                                  const path::PkRange& range, const EvalSession& session) {
  txn::KvPairVec deferred;
  std::vector<Value> widen_scratch;
  std::vector<uint8_t> spare;
  std::optional<SqlError> not_null;
  Row working(table.columns.size());
  auto visit = [&](txn::ByteView key, std::span<uint8_t> value) -> Result<txn::ModifyDecision, SqlError> {
    const std::vector<Value> key_values = DZ_TRY(decode_key(key, table.primary_key.size()));
    switch (range_step(key_values[0], range.bounds)) {
      case RangeStep::Past: return txn::ModifyDecision::Stop;
      case RangeStep::Before: return txn::ModifyDecision::Keep;
      case RangeStep::Inside: break;
    }
    std::vector<uint8_t> owned;
    RowBytes row{value, nullptr};
    auto widened = DZ_TRY(decode_row_for_update(widen_scratch, table, full_plan, key, value, session));
    if (widened) {
      owned = std::move(*widened);
    } else if (!DZ_TRY(cells_match(table, plan, value))) {
      owned.assign(value.begin(), value.end());
    }
    if (widened || !owned.empty()) row = RowBytes{owned, &owned};
    for (Value& v : working) v = Value();
    DZ_TRY(load_encoded_row(plan, table, key, row.bytes, working));
    const bool refused = not_null.has_value();
    DZ_TRY(apply_encoded_row_update(plan, table, working, row, spare, session, not_null));
    if (!refused && not_null) return txn::ModifyDecision::Keep;
    if (row.owned == nullptr) return txn::ModifyDecision::Changed;
    deferred.push(txn::Bytes(key.begin(), key.end()), std::move(owned));
    return txn::ModifyDecision::Keep;
  };
  const uint64_t in_place = DZ_TRY(txn.table_modify_range<SqlError>(table.name, range.start_key, visit));
  if (not_null) {
    // Rows before the refused one changed where they lie.
    txn.mark_failure(storage::StorageError(storage::StorageErrorKind::TransactionFailed));
    return fail(std::move(*not_null));
  }
  const uint64_t batched = DZ_TRY(txn.table_put_batch(table.name, deferred.pairs));
  return in_place + batched;
}

}  // namespace dz::sql
