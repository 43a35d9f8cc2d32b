#include "sql/compiled/compiled_update.hpp"

#include "sql/access/key_stretch.hpp"
#include "sql/access/key_values.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/write/change_request.hpp"
#include "sql/write/dml_statement.hpp"
#include "sql/write/encoded_row_update.hpp"
#include "sql/write/in_place_rewrite.hpp"
#include "sql/write/row_change.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

// Keys the general planner cannot seek by their stored encoding.
bool key_column_seekable(const ColumnDef& c) {
  return !(c.data_type.is(ValueKind::Text) && c.collation != Collation::Binary) &&
         !(c.data_type.is(ValueKind::Interval) && c.collation == Collation::IntervalLength);
}

Result<ExecutionResult, SqlError> general(GeneralExecutor& conn, txn::WriteTxn& txn, const Statement& stmt) {
  count(compiled_counters().write_general_runs);
  return conn.run_general_write(txn, stmt);
}

// The bounds converted as the general planner converts them, or none when a
// value has no place in the key column's type.
Result<std::optional<std::vector<RangeBound>>, SqlError> convert_bounds(const CompiledUpdate::RangeBounds& bounds,
                                                                       const DataType& type,
                                                                       std::span<const Value> params) {
  using Out = std::optional<std::vector<RangeBound>>;
  std::vector<RangeBound> out;
  out.reserve(bounds.size());
  for (const KeyRangeBound& b : bounds) {
    std::optional<Value> computed;
    const Value* v = DZ_TRY(key_operand_value(b.operand, params, computed));
    if (v == nullptr) return Out();
    std::optional<KeyValue> converted = coerce_key_value(type, b.op, *v);
    if (!converted) return Out();
    out.push_back(RangeBound{converted->op, std::move(converted->value)});
  }
  return Out(std::move(out));
}

std::optional<std::vector<std::pair<BinaryOperator, int64_t>>> integer_bounds(std::span<const RangeBound> bounds) {
  std::vector<std::pair<BinaryOperator, int64_t>> out;
  for (const RangeBound& b : bounds) {
    if (!b.value.is(ValueKind::Integer)) return std::nullopt;
    out.emplace_back(b.op, b.value.as_integer());
  }
  return out;
}

}  // namespace

CompiledUpdate::CompiledUpdate(const Statement& source, std::string table_name,
                               std::variant<BoundKey, RangeBounds> form, std::optional<EncodedRowPlan> encoded,
                               PreparedIndex full_plan, bool clock_free)
    : CompiledWrite(source, std::move(table_name), clock_free),
      form_(std::move(form)),
      encoded_(std::move(encoded)),
      full_plan_(std::move(full_plan)) {
  for (const auto& [name, e] : std::get<UpdateStmt>(source.v).assignments) set_columns_.push_back(name);
}

Result<ExecutionResult, SqlError> CompiledUpdate::execute(GeneralExecutor& conn, const Statement& stmt,
                                                          std::span<const Value> params, CompiledTxn txn) {
  auto* const* write = std::get_if<txn::WriteTxn*>(&txn);
  if (write == nullptr) return fail(read_only_write_refusal());
  const TableSchema* table = conn.schema().table(table_name_);
  if (&stmt != source_ || table == nullptr || conn.schema().legacy_volatile_note) return general(conn, **write, stmt);
  if (has_key_form()) return run_key(conn, stmt, *table, **write, params);
  return run_range(conn, stmt, *table, **write, params);
}

Result<ExecutionResult, SqlError> CompiledUpdate::run_key(GeneralExecutor& conn, const Statement& stmt,
                                                          const TableSchema& table, txn::WriteTxn& txn,
                                                          std::span<const Value> params) {
  const BoundKey& bound = std::get<BoundKey>(form_);
  std::optional<std::vector<uint8_t>> key = DZ_TRY(encode_bound_key(bound.operands, table, params));
  if (!key) return general(conn, txn, stmt);
  count(compiled_counters().update_key_runs);
  const UpdateStmt& update = std::get<UpdateStmt>(stmt.v);
  const Expr& where = **update.where_clause;
  const CancelFlag cancel = txn.cancel_token();
  const WriteContext ctx = compiled_write_context(conn, txn, params, cancel);
  if (encoded_ && encoded_row_paths()) {
    const uint64_t n = DZ_TRY(update_encoded_row(ctx, table, *encoded_, full_plan_, &where, bound.exact, *key));
    return end_compiled_write(ExecutionResult::rows_affected(n), cancel);
  }

  // The general executor's per-row road for one candidate row: the WHERE
  // tested on it, the SET list evaluated over it, the NEW row's checks, the
  // write with its index entries.
  note_table_updated(ctx.schema, table, set_columns_);
  if (has_ann_index(table)) DZ_TRY(drop_persisted_ann_segment(txn, table.name));
  const EvalSession session = ctx.session();
  std::vector<TargetRow> rows;
  if (std::optional<txn::Bytes> bytes = DZ_TRY(txn.table_get(table.name, *key))) {
    Row row;
    DZ_TRY(index_key_values_from_row(full_plan_, *key, *bytes, row, &session));
    rows.push_back(TargetRow{std::move(*key), std::move(row)});
  }
  rows = DZ_TRY(filter_targets_by_where(std::move(rows), &where, table, session));
  if (cancel.is_cancelled()) return fail(SqlError::interrupted());
  MutationOutcome outcome;
  for (TargetRow& target : rows) {
    Row new_row = DZ_TRY(apply_assignments(table, update.assignments, target.row, session));
    RowChange change{std::move(target.key), std::move(target.row), std::move(new_row)};
    DZ_TRY(check_new_row(txn, ctx.schema, table, change, set_columns_, session));
    DZ_TRY(apply_row_change(txn, table, change, session));
    ++outcome.changed;
    if (update.returning) outcome.pairs.push_back(ReturningPair{std::move(change.old_row), std::move(change.new_row)});
  }
  return end_compiled_write(finish_dml_result(std::move(outcome), table, update.returning, session), cancel);
}

Result<ExecutionResult, SqlError> CompiledUpdate::run_range(GeneralExecutor& conn, const Statement& stmt,
                                                            const TableSchema& table, txn::WriteTxn& txn,
                                                            std::span<const Value> params) {
  // With the encoded-row roads off the general executor changes the rows one
  // by one; that road is its own.
  if (!encoded_row_paths()) return general(conn, txn, stmt);
  const DataType& type = table.columns[table.primary_key[0]].data_type;
  std::optional<std::vector<RangeBound>> bounds = DZ_TRY(convert_bounds(std::get<RangeBounds>(form_), type, params));
  if (!bounds) return general(conn, txn, stmt);
  count(compiled_counters().update_range_runs);
  const CancelFlag cancel = txn.cancel_token();
  const WriteContext ctx = compiled_write_context(conn, txn, params, cancel);
  const EvalSession session = ctx.session();
  note_table_written(ctx.schema, table.name);
  InPlaceRowRewrite rows(table, *encoded_, full_plan_, session);
  RangeRun run;
  run.integer_bounds = integer_bounds(*bounds);
  run.bounds = std::move(*bounds);
  run.rows = &rows;
  const std::vector<uint8_t> start = range_start_key(run.bounds);
  const uint64_t changed = DZ_TRY(txn.table_modify_range_compiled<SqlError>(
      table.name, start, run.pending,
      [&run](txn::ByteView key, std::span<uint8_t> value) { return range_visitor(run, key, value); }));
  DZ_TRY(rows.finish(txn));
  return end_compiled_write(ExecutionResult::rows_affected(changed), cancel);
}

Result<txn::ModifyDecision, SqlError> CompiledUpdate::range_visitor(RangeRun& run, txn::ByteView key,
                                                                    std::span<uint8_t> value) {
  if (run.integer_bounds) {
    if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) {
      return fail(SqlError::invalid_value("integer key range met a key that is not an integer"));
    }
    const int64_t k = DZ_TRY(decode_key_integer(key.subspan(1))).value;
    for (const auto& [op, bound] : *run.integer_bounds) {
      switch (op) {
        case BinaryOperator::Lt:
          if (k >= bound) return txn::ModifyDecision::Stop;
          break;
        case BinaryOperator::Gt:
          if (k <= bound) return txn::ModifyDecision::Keep;
          break;
        case BinaryOperator::LtEq:
          if (k > bound) return txn::ModifyDecision::Stop;
          break;
        case BinaryOperator::GtEq:
          if (k < bound) return txn::ModifyDecision::Keep;
          break;
        default: break;
      }
    }
  } else {
    const Value first = DZ_TRY(decode_key_value(key)).value;
    switch (range_step(first, run.bounds)) {
      case RangeStep::Past: return txn::ModifyDecision::Stop;
      case RangeStep::Before: return txn::ModifyDecision::Keep;
      case RangeStep::Inside: break;
    }
  }
  return run.rows->rewrite(key, value, run.pending);
}

std::shared_ptr<CompiledStatement> compile_update(const Schema& schema, const Statement& stmt) {
  const UpdateStmt& update = std::get<UpdateStmt>(stmt.v);
  if (!update.where_clause || statement_contains_subquery(stmt)) return nullptr;
  const TableSchema* table = compilable_write_target(schema, update.table, true);
  if (table == nullptr) return nullptr;
  // A SET target that is no stored column fails in different places on the
  // general executor's roads; those statements stay there.
  for (const auto& [name, e] : update.assignments) {
    const std::optional<uint16_t> p = table->find_column(name);
    if (!p || table->columns[*p].generated_kind) return nullptr;
  }
  std::optional<EncodedRowPlan> encoded;
  if (encoded_row_update_fits(schema, update, *table)) {
    auto planned = plan_encoded_row_update(*table, update.assignments);
    if (!planned) return nullptr;
    encoded = std::move(*planned);
  }
  const Expr& where = **update.where_clause;
  std::variant<BoundKey, CompiledUpdate::RangeBounds> form;
  if (std::optional<BoundKey> key = bind_write_key(*table, update.table, where)) {
    form = std::move(*key);
  } else {
    // The general executor patches an exact key range in place only under
    // these conditions; other ranges stay with it.
    if (!encoded || table->primary_key.size() != 1 || !in_place_eligible(*table, *encoded)) return nullptr;
    const ColumnDef& key_column = table->columns[table->primary_key[0]];
    if (!key_column_seekable(key_column)) return nullptr;
    CompiledUpdate::RangeBounds bounds;
    if (!collect_key_range_bounds(where, key_column.name, bounds)) return nullptr;
    form = std::move(bounds);
  }
  return std::make_shared<CompiledUpdate>(stmt, str_to_ascii_lowercase(update.table), std::move(form),
                                          std::move(encoded), full_row_plan(*table),
                                          write_is_context_free(stmt, *table));
}

}  // namespace dz::sql
