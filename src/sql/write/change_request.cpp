#include "sql/write/change_request.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/write/insert_row.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "sql/write/triggers.hpp"

namespace dz::sql {

namespace {

bool has_ann_index(const TableSchema& t) {
  for (const IndexDef& index : t.indexes) {
    if (index.is_inverted() && index.kind.inverted.kind == InvertedIndexKind::Kind::Ann) return true;
  }
  return false;
}

bool cancelled(const EvalSession& s) { return s.cancel != nullptr && s.cancel->is_cancelled(); }

}  // namespace

Result<Row, SqlError> apply_assignments(const TableSchema& table, std::span<const Assignment> assignments,
                                        std::span<const Value> old_row, const EvalSession& base) {
  Row row(old_row.begin(), old_row.end());
  const ColumnMap& columns = table.ensure_column_map();
  EvalSession session = base;
  session.columns = &columns;
  session.row = old_row;
  for (const auto& [name, e] : assignments) {
    const std::optional<uint16_t> c = table.find_column(name);
    if (!c) return fail(SqlError::column_not_found(name));
    const ColumnDef& col = table.columns[*c];
    if (col.generated_kind) return fail(SqlError::cannot_update_generated_column(col.name));
    Value v = DZ_TRY(eval_expr_with_session(e, EvalContext{session}));
    if (!v.is_null()) v = DZ_TRY(coerce_to_column_type(std::move(v), col.data_type, table.is_strict()));
    row[*c] = std::move(v);
  }
  DZ_TRY(compute_generated_columns(table, row, base));
  return row;
}

TriggerEvent request_event(const ChangeRequest& request) {
  if (!request.is_update()) return TriggerEvent{TriggerEvent::Kind::Delete, {}};
  return TriggerEvent{TriggerEvent::Kind::Update, request.set_columns};
}

Result<std::unique_ptr<ChangeRequest>, SqlError> build_change_request(
    const WriteContext& ctx, const TableSchema& table, const std::optional<std::vector<Assignment>>& assignments,
    bool collect_pairs, std::vector<TargetRow> rows, bool top_level, RowAssignments per_row, bool per_row_again) {
  const EvalSession session = ctx.session();
  if (cancelled(session)) return fail(SqlError::interrupted());
  auto request = std::make_unique<ChangeRequest>();
  request->table = &table;
  if (assignments) {
    request->kind = ChangeKind::Assign;
    request->assignments = *assignments;
    for (const Assignment& a : *assignments) request->set_columns.push_back(a.first);
    request->row_assignments = std::move(per_row);
    request->row_assignments_again = per_row_again;
    note_table_updated(ctx.schema, table, request->set_columns);
  } else {
    note_table_written(ctx.schema, table.name);
  }
  if (has_ann_index(table)) DZ_TRY(drop_persisted_ann_segment(ctx.txn, table.name));
  const TriggerEvent event = request_event(*request);
  for (const TriggerDef& t : ctx.schema.triggers_of_table(table.name)) {
    if (!t.enabled || !trigger_event_matches(t, event)) continue;
    if (t.granularity == TriggerGranularity::ForEachStatement) request->statement_triggers = true;
    if (t.timing == TriggerTiming::Before || t.timing == TriggerTiming::After) request->row_triggers = true;
  }
  request->rows.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0 && cancelled(session)) return fail(SqlError::interrupted());
    TargetRow& target = rows[i];
    std::optional<Row> new_row;
    if (request->row_assignments) {
      const std::vector<Assignment> own = DZ_TRY(request->row_assignments(target.row));
      new_row = DZ_TRY(apply_assignments(table, own, target.row, session));
    } else if (assignments) {
      new_row = DZ_TRY(apply_assignments(table, *assignments, target.row, session));
    }
    if (request->statement_triggers) {
      request->old_rows.push_back(target.row);
      if (new_row) request->new_rows.push_back(*new_row);
    }
    request->rows.push_back(RowChange{std::move(target.key), std::move(target.row), std::move(new_row)});
  }
  request->has_referencing_keys = !ctx.schema.fk_children(table.name).empty();
  request->reread = request->has_referencing_keys || request->row_triggers || !table.foreign_keys.empty();
  request->collect_pairs = collect_pairs;
  request->top_level = top_level;
  if (request->statement_triggers) {
    DZ_TRY(build_transition_tables(ctx, table.name, TriggerTiming::Before, event, table.columns, request->old_rows,
                                   request->new_rows));
  }
  return request;
}

}  // namespace dz::sql
