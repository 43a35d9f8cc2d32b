#include "sql/write/conflict_update.hpp"

#include <memory>
#include <stdexcept>

#include "sql/eval/column_map.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/write/insert_row.hpp"
#include "sql/write/mutation.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"

namespace dz::sql {

namespace {

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

bool has_virtual_column(const TableSchema& table) {
  for (const ColumnDef& c : table.columns) {
    if (c.is_virtual()) return true;
  }
  return false;
}

}  // namespace

Result<Value, SqlError> VirtualColumnFetcher::value(size_t column) const {
  if (column >= table_.columns.size() || column >= row_.size()) {
    throw std::logic_error("excluded column outside the table");
  }
  const ColumnDef& c = table_.columns[column];
  if (!c.is_virtual()) return row_[column];
  if (!c.generated_expr) throw std::logic_error("VIRTUAL column without an expression");
  Value v = DZ_TRY(eval_stored_expr(**c.generated_expr, table_.ensure_column_map(), row_, &session_));
  if (v.is_null()) return v;
  return coerce_to_column_type(std::move(v), c.data_type, table_.is_strict());
}

Result<UpsertOutcome, SqlError> update_conflicting_row(const WriteContext& ctx, ConflictUpdateState& state,
                                                       const ConflictPlan& plan, std::span<const uint8_t> key,
                                                       std::span<const Value> excluded, bool capture) {
  const EvalSession session = ctx.session();
  auto stored = DZ_TRY(read_row(ctx.txn, *state.table, key, &session, &state.full_plan()));
  if (!stored) return fail(SqlError::invalid_value("primary row missing for DO UPDATE target"));
  return apply_conflict_update(ctx, state, plan, key, std::move(*stored), excluded, capture);
}

Result<UpsertOutcome, SqlError> apply_conflict_update(const WriteContext& ctx, ConflictUpdateState& state,
                                                      const ConflictPlan& plan, std::span<const uint8_t> key,
                                                      Row stored, std::span<const Value> excluded, bool capture) {
  const TableSchema& table = *state.table;
  const ColumnMap& columns = table.ensure_column_map();
  const EvalSession base = ctx.session();
  EvalSession s = base;
  s.columns = &columns;
  s.row = stored;
  s.excluded_columns = &columns;
  s.excluded_row = excluded;
  std::optional<VirtualColumnFetcher> fetcher;
  if (has_virtual_column(table)) s.excluded_source = &fetcher.emplace(table, excluded, base);
  if (plan.where != nullptr && !truth(DZ_TRY(eval_expr_with_session(*plan.where, EvalContext{s})))) {
    return UpsertOutcome{UpsertOutcome::Kind::Skipped, std::nullopt};
  }
  // Every assignment reads the stored row, never an earlier assignment.
  Row updated = stored;
  for (const auto& [column, e] : plan.assignments) {
    if (column >= table.columns.size()) throw std::logic_error("SET column outside the table");
    Value v = DZ_TRY(eval_expr_with_session(*e, EvalContext{s}));
    if (!v.is_null()) v = DZ_TRY(coerce_to_column_type(std::move(v), table.columns[column].data_type, table.is_strict()));
    updated[column] = std::move(v);
  }
  DZ_TRY(compute_generated_columns(table, updated, base));
  note_table_written(ctx.schema, table.name);
  auto request = std::make_unique<ChangeRequest>();
  request->set_columns = state.set_columns;
  request->kind = ChangeKind::ConflictUpdate;
  request->table = &table;
  request->rows.push_back(RowChange{std::vector<uint8_t>(key.begin(), key.end()), std::move(stored),
                                    std::move(updated)});
  request->has_referencing_keys = state.has_referencing_keys;
  request->row_triggers = state.row_triggers;
  request->collect_pairs = state.statement_triggers || capture;
  request->top_level = true;
  const bool collect = request->collect_pairs;
  MutationOutcome outcome = DZ_TRY(mutate_row(ctx, std::move(request), state.pending));
  if (!collect) return UpsertOutcome{UpsertOutcome::Kind::Updated, std::nullopt};
  if (outcome.pairs.empty() || !outcome.pairs.back().new_row) {
    return fail(SqlError::unsupported("conflict update did not produce a row"));
  }
  ReturningPair& pair = outcome.pairs.back();
  if (state.statement_triggers) {
    state.old_rows.push_back(pair.old_row);
    state.new_rows.push_back(*pair.new_row);
  }
  if (!capture) return UpsertOutcome{UpsertOutcome::Kind::Updated, std::nullopt};
  return UpsertOutcome{UpsertOutcome::Kind::Updated, std::move(pair)};
}

}  // namespace dz::sql
