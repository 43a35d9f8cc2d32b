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

Result<RangeStep, SqlError> key_range_step(std::span<const uint8_t> key, const TableSchema& table,
                                           std::span<const RangeBound> bounds) {
  if (table.primary_key.size() == 1) return range_step(DZ_TRY(decode_key_value(key)).value, bounds);
  const std::vector<Value> key_values = DZ_TRY(decode_key(key, table.primary_key.size()));
  return range_step(key_values[0], bounds);
}

InPlaceRowRewrite::InPlaceRowRewrite(const TableSchema& table, const EncodedRowPlan& plan,
                                     const PreparedIndex& full_plan, const EvalSession& session)
    : table_(table),
      plan_(plan),
      full_plan_(full_plan),
      session_(session),
      working_(table.columns.size()),
      reads_working_(row_session(session, table, working_)),
      installed_(reads_working_) {}

Result<txn::ModifyDecision, SqlError> InPlaceRowRewrite::rewrite(txn::ByteView key, std::span<uint8_t> value,
                                                                 txn::KvPairVec& deferred) {
  std::vector<uint8_t> owned;
  RowBytes row{value, nullptr};
  auto widened = DZ_TRY(decode_row_for_update(widen_scratch_, table_, full_plan_, key, value, session_));
  if (widened) {
    owned = std::move(*widened);
  } else if (!DZ_TRY(cells_match(table_, plan_, value))) {
    owned.assign(value.begin(), value.end());
  }
  if (widened || !owned.empty()) row = RowBytes{owned, &owned};
  for (Value& v : working_) v = Value();
  DZ_TRY(load_encoded_row(plan_, table_, key, row.bytes, working_));
  const bool refused = not_null_.has_value();
  DZ_TRY(apply_encoded_row_update(plan_, table_, working_, row, spare_, reads_working_, not_null_));
  if (!refused && not_null_) return txn::ModifyDecision::Keep;
  if (row.owned == nullptr) return txn::ModifyDecision::Changed;
  deferred.push(txn::Bytes(key.begin(), key.end()), std::move(owned));
  return txn::ModifyDecision::Keep;
}

Result<void, SqlError> InPlaceRowRewrite::finish(txn::WriteTxn& txn) {
  if (!not_null_) return {};
  // Rows before the refused one changed where they lie.
  txn.mark_failure(storage::StorageError(storage::StorageErrorKind::TransactionFailed));
  return fail(std::move(*not_null_));
}

Result<uint64_t, SqlError> rewrite_range_in_place(txn::WriteTxn& txn, const TableSchema& table,
                                                  const EncodedRowPlan& plan, const PreparedIndex& full_plan,
                                                  const path::PkRange& range, const EvalSession& session) {
  txn::KvPairVec deferred;
  InPlaceRowRewrite rows(table, plan, full_plan, session);
  auto visit = [&](txn::ByteView key, std::span<uint8_t> value) -> Result<txn::ModifyDecision, SqlError> {
    switch (DZ_TRY(key_range_step(key, table, range.bounds))) {
      case RangeStep::Past: return txn::ModifyDecision::Stop;
      case RangeStep::Before: return txn::ModifyDecision::Keep;
      case RangeStep::Inside: break;
    }
    return rows.rewrite(key, value, deferred);
  };
  const uint64_t in_place = DZ_TRY(txn.table_modify_range<SqlError>(table.name, range.start_key, visit));
  DZ_TRY(rows.finish(txn));
  const uint64_t batched = DZ_TRY(txn.table_put_batch(table.name, deferred.pairs));
  return in_place + batched;
}

}  // namespace dz::sql
