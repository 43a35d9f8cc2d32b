#include "sql/write/upsert_single_pass.hpp"

#include <atomic>
#include <cstring>

#include "base/le.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_cell_rewrite.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/write/check_constraint.hpp"
#include "sql/write/row_write.hpp"

namespace dz::sql {

namespace {

constexpr size_t kMaxKeyBytes = 2048;
constexpr size_t kMaxValueBytes = size_t{1} << 30;

std::atomic<bool> g_single_pass{true};

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

Result<void, SqlError> admit(const txn::WriteTxn& txn, const CancelFlag* cancel) {
  using S = txn::WriteTxn::State;
  switch (txn.state()) {
    case S::Healthy: break;
    case S::Interrupted: return fail(SqlError::interrupted());
    case S::TxnIdExhausted: return fail(SqlError(storage::StorageError(storage::StorageErrorKind::TxnIdExhausted)));
    case S::Failed: return fail(SqlError(storage::StorageError(storage::StorageErrorKind::TransactionFailed)));
  }
  if ((cancel != nullptr && cancel->is_cancelled()) || txn.cancel_token().is_cancelled()) {
    return fail(SqlError::interrupted());
  }
  return {};
}

// A cancel flag set while the row was handled ends the statement; when
// nothing was written the transaction is marked here.
Result<void, SqlError> after_skip(txn::WriteTxn& txn, const CancelFlag* cancel) {
  if ((cancel != nullptr && cancel->is_cancelled()) || txn.cancel_token().is_cancelled()) {
    if (txn.state() == txn::WriteTxn::State::Healthy) {
      txn.mark_failure(storage::StorageError(storage::StorageErrorKind::Interrupted));
    }
    return fail(SqlError::interrupted());
  }
  return {};
}

Result<void, SqlError> after_write(txn::WriteTxn& txn, const CancelFlag* cancel) {
  DZ_TRY(txn.finish_positioned_write());
  return after_skip(txn, cancel);
}

// The DO UPDATE over the stored bytes: the new encoded row, or none when the
// WHERE keeps the stored row.
Result<std::optional<std::vector<uint8_t>>, SqlError> update_encoded_row(
    const WriteContext& ctx, ConflictUpdateState& state, const ConflictPlan& plan, std::span<const uint8_t> key,
    std::vector<uint8_t> stored, std::span<const Value> excluded, std::optional<ReturningPair>* capture) {
  const TableSchema& table = *state.table;
  const EvalSession base = ctx.session();
  if (plan.increments) {
    return apply_encoded_increments(table, state.full_plan(), key, std::move(stored), *plan.increments, base,
                                    capture);
  }
  UpsertScratchBorrow borrow;
  UpsertScratch& scratch = borrow.get();
  scratch.old_row.clear();
  DZ_TRY(index_key_values_from_row(state.full_plan(), key, stored, scratch.old_row, &base));
  const ColumnMap& columns = table.ensure_column_map();
  EvalSession s = base;
  s.columns = &columns;
  s.row = scratch.old_row;
  s.excluded_columns = &columns;
  s.excluded_row = excluded;
  if (plan.where != nullptr && !truth(DZ_TRY(eval_expr_with_session(*plan.where, EvalContext{s})))) {
    return std::optional<std::vector<uint8_t>>();
  }
  scratch.new_row.assign(scratch.old_row.begin(), scratch.old_row.end());
  for (const auto& [column, e] : plan.assignments) {
    Value v = DZ_TRY(eval_expr_with_session(*e, EvalContext{s}));
    if (!v.is_null()) v = DZ_TRY(coerce_to_column_type(std::move(v), table.columns[column].data_type, table.is_strict()));
    scratch.new_row[column] = std::move(v);
  }
  for (const auto& [column, e] : plan.assignments) {
    if (!table.columns[column].nullable && scratch.new_row[column].is_null()) {
      return fail(SqlError::not_null_violation(table.columns[column].name));
    }
  }
  if (table_has_checks(table)) {
    EvalSession n = base;
    n.columns = &columns;
    n.row = scratch.new_row;
    for (const ColumnDef& c : table.columns) {
      if (!c.check_expr) continue;
      if (check_constraint_fails(DZ_TRY(eval_expr_with_session(**c.check_expr, EvalContext{n})))) {
        return fail(SqlError::check_violation(c.check_name.value_or(c.name)));
      }
    }
    for (const TableCheckConstraint& check : table.check_constraints) {
      if (check_constraint_fails(DZ_TRY(eval_expr_with_session(*check.expr, EvalContext{n})))) {
        return fail(SqlError::check_violation(check.name.value_or(check.sql)));
      }
    }
  }
  DZ_TRY(encode_table_row(table, scratch.new_row, scratch.encoded));
  if (capture != nullptr) *capture = ReturningPair{scratch.old_row, scratch.new_row};
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(scratch.encoded.begin(), scratch.encoded.end()));
}

Result<Value, SqlError> incremented(const TableSchema& table, const EncodedIncrement& inc, const RowCell& cell,
                                    const EvalSession& session) {
  if (cell.tag == static_cast<uint8_t>(KeyTag::Integer)) {
    const int64_t v = static_cast<int64_t>(load_le<uint64_t>(cell.payload.data()));
    int64_t out = 0;
    const bool overflow = inc.op == BinaryOperator::Add ? __builtin_add_overflow(v, inc.amount, &out)
                                                        : __builtin_sub_overflow(v, inc.amount, &out);
    if (overflow) return fail(SqlError::integer_overflow());
    return Value::integer(out);
  }
  const Value stored = DZ_TRY(decode_column_value(cell.tag, cell.payload));
  Value r = DZ_TRY(eval_binary_op(stored, inc.op, Value::integer(inc.amount), session.cancel));
  if (r.is_null()) return r;
  return coerce_to_column_type(std::move(r), table.columns[inc.column].data_type, table.is_strict());
}

}  // namespace

void set_single_pass_upsert(bool enabled) { g_single_pass.store(enabled); }
bool single_pass_upsert() { return g_single_pass.load(); }

bool single_pass_upsert_applies(const Schema& schema, const TableSchema& table, const ConflictPlan& plan,
                                const ConflictUpdateState& state) {
  if (!single_pass_upsert() || plan.action != ConflictPlan::Action::DoUpdate ||
      plan.target != ConflictPlan::Target::PrimaryKey || table.primary_key.empty() || !table.indexes.empty() ||
      !table.foreign_keys.empty() || state.has_referencing_keys || state.row_triggers) {
    return false;
  }
  for (const ColumnDef& c : table.columns) {
    if (c.generated_kind) return false;
  }
  for (const auto& [column, e] : plan.assignments) {
    if (u16_slice_contains(table.primary_key, static_cast<uint16_t>(column))) return false;
  }
  // The inserted rows fire nothing on this path: a trigger on INSERT keeps
  // the statement on the general one.
  for (const TriggerDef& t : schema.triggers_of_table(table.name)) {
    if (!t.enabled) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Insert || e.kind == TriggerEvent::Kind::Update) return false;
    }
  }
  return true;
}

Result<std::optional<std::vector<uint8_t>>, SqlError> decode_row_for_update(std::vector<Value>& scratch,
                                                                           const TableSchema& table,
                                                                           const PreparedIndex& full_plan,
                                                                           std::span<const uint8_t> key,
                                                                           std::span<const uint8_t> row,
                                                                           const EvalSession& session) {
  const size_t width = table.physical_to_logical.size();
  if (row.size() >= 2 && (load_le<uint16_t>(row.data()) & 0x7FFF) >= width) {
    return std::optional<std::vector<uint8_t>>();
  }
  scratch.clear();
  std::span<const uint8_t> key_bytes = key;
  if (table.primary_key.empty()) key_bytes = {};
  auto decoded = index_key_values_from_row(full_plan, key_bytes, row, scratch, &session);
  std::vector<uint8_t> out;
  Result<void, SqlError> encoded = decoded ? encode_table_row(table, scratch, out) : Result<void, SqlError>(decoded);
  scratch.clear();
  DZ_TRY(std::move(encoded));
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

Result<std::vector<uint8_t>, SqlError> apply_encoded_increments(const TableSchema& table,
                                                                const PreparedIndex& full_plan,
                                                                std::span<const uint8_t> key,
                                                                std::vector<uint8_t> stored,
                                                                std::span<const EncodedIncrement> increments,
                                                                const EvalSession& session,
                                                                std::optional<ReturningPair>* capture) {
  std::vector<uint8_t> working = std::move(stored);
  {
    UpsertScratchBorrow borrow;
    auto widened = DZ_TRY(decode_row_for_update(borrow.get().widen_row, table, full_plan, key, working, session));
    if (widened) working = std::move(*widened);
  }
  Row old_row;
  if (capture != nullptr) DZ_TRY(index_key_values_from_row(full_plan, key, working, old_row, &session));
  std::vector<uint8_t> spare;
  std::optional<size_t> null_in_not_null;
  for (const EncodedIncrement& inc : increments) {
    const RowHeader header = DZ_TRY(read_row_header(working));
    const RowCellPosition at = DZ_TRY(locate_row_cell(working, inc.slot));
    Value result;
    if (at.state == RowCellPosition::State::Cell) {
      const RowCell cell = DZ_TRY(read_row_cell(working, at.pos, header.fixed_width));
      result = DZ_TRY(incremented(table, inc, cell, session));
      const bool in_place = !result.is_null() && DZ_TRY(overwrite_cell_at(working, at.pos, header.fixed_width, result));
      if (!in_place) {
        DZ_TRY(rewrite_row_with_cell(working, inc.slot, result, spare));
        working.swap(spare);
      }
    }
    if (result.is_null() && !table.columns[inc.column].nullable && !null_in_not_null) null_in_not_null = inc.column;
  }
  if (null_in_not_null) return fail(SqlError::not_null_violation(table.columns[*null_in_not_null].name));
  if (working.size() > kMaxValueBytes) return fail(SqlError::row_too_large(working.size(), kMaxValueBytes));
  if (capture != nullptr) {
    Row new_row;
    DZ_TRY(index_key_values_from_row(full_plan, key, working, new_row, &session));
    *capture = ReturningPair{std::move(old_row), std::move(new_row)};
  }
  return working;
}

Result<UpsertOutcome, SqlError> conflict_row_write(const WriteContext& ctx, ConflictUpdateState& state,
                                                   const ConflictPlan& plan, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> new_row, std::span<const Value> excluded,
                                                   bool capture) {
  txn::WriteTxn& txn = ctx.txn;
  const std::string& name = state.table->name;
  DZ_TRY(admit(txn, ctx.cancel));
  if (key.size() > kMaxKeyBytes) return fail(SqlError(storage::StorageError::key_too_large(key.size(), kMaxKeyBytes)));
  if (new_row.size() > kMaxValueBytes) {
    return fail(SqlError(storage::StorageError::value_too_large(new_row.size(), kMaxValueBytes)));
  }
  txn.side_map().erase(name);
  txn::InsertPosition position = DZ_TRY(txn.locate_insert_position(name, key, new_row.size()));
  std::optional<txn::StoredValue> found = DZ_TRY(txn.get_with_hint(name, position, key));
  if (!found || found->kind == storage::ValueKind::Tombstone) {
    DZ_TRY(txn.insert_at_position(name, key, new_row, position));
    DZ_TRY(after_write(txn, ctx.cancel));
    return UpsertOutcome{UpsertOutcome::Kind::Inserted, std::nullopt};
  }
  std::vector<uint8_t> stored;
  if (found->kind == storage::ValueKind::Inline) {
    DZ_TRY(txn.charge_positioned_read(found->bytes.size()));
    stored = std::move(found->bytes);
  } else {
    if (found->bytes.size() < 8) return fail(SqlError::invalid_value("truncated overflow reference"));
    const uint32_t first = load_le<uint32_t>(found->bytes.data());
    const uint32_t length = load_le<uint32_t>(found->bytes.data() + 4);
    stored = DZ_TRY(txn.read_overflow_value(first, length));
  }
  std::optional<ReturningPair> pair;
  auto updated = DZ_TRY(update_encoded_row(ctx, state, plan, key, std::move(stored), excluded,
                                           capture ? &pair : nullptr));
  if (!updated) {
    DZ_TRY(after_skip(txn, ctx.cancel));
    return UpsertOutcome{UpsertOutcome::Kind::Skipped, std::nullopt};
  }
  if (updated->size() > kMaxValueBytes) {
    return fail(SqlError(storage::StorageError::value_too_large(updated->size(), kMaxValueBytes)));
  }
  DZ_TRY(txn.insert_at_position(name, key, *updated, position));
  DZ_TRY(after_write(txn, ctx.cancel));
  if (!capture) return UpsertOutcome{UpsertOutcome::Kind::Updated, std::nullopt};
  if (!pair) return fail(SqlError::invalid_value("DO UPDATE produced no captured rows"));
  return UpsertOutcome{UpsertOutcome::Kind::Updated, std::move(pair)};
}

}  // namespace dz::sql
