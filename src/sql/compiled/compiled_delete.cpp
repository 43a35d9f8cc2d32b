#include "sql/compiled/compiled_delete.hpp"

#include "sql/compiled/counters.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/write/dml_statement.hpp"
#include "sql/write/row_change.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"

namespace dz::sql {

CompiledDelete::CompiledDelete(const Statement& source, std::string table_name, BoundKey key, PreparedIndex full_plan,
                               bool clock_free)
    : CompiledWrite(source, std::move(table_name), clock_free),
      key_(std::move(key)),
      full_plan_(std::move(full_plan)) {}

Result<ExecutionResult, SqlError> CompiledDelete::execute(GeneralExecutor& conn, const Statement& stmt,
                                                          std::span<const Value> params, CompiledTxn txn) {
  auto* const* write = std::get_if<txn::WriteTxn*>(&txn);
  if (write == nullptr) return fail(read_only_write_refusal());
  txn::WriteTxn& w = **write;
  const TableSchema* table = conn.schema().table(table_name_);
  std::optional<std::vector<uint8_t>> key;
  if (&stmt == source_ && table != nullptr && !conn.schema().legacy_volatile_note) {
    key = DZ_TRY(encode_bound_key(key_.operands, *table, params));
  }
  if (!key) {
    count(compiled_counters().write_general_runs);
    return conn.run_general_write(w, stmt);
  }
  count(compiled_counters().delete_key_runs);
  const DeleteStmt& del = std::get<DeleteStmt>(stmt.v);
  const CancelFlag cancel = w.cancel_token();
  const WriteContext ctx = compiled_write_context(conn, w, params, cancel);

  // The general executor's road for one candidate row: the WHERE tested on
  // it, then the row and its index entries removed.
  note_table_written(ctx.schema, table->name);
  if (has_ann_index(*table)) DZ_TRY(drop_persisted_ann_segment(w, table->name));
  const EvalSession session = ctx.session();
  std::vector<TargetRow> rows;
  if (std::optional<txn::Bytes> bytes = DZ_TRY(w.table_get(table->name, *key))) {
    Row row;
    DZ_TRY(index_key_values_from_row(full_plan_, *key, *bytes, row, &session));
    rows.push_back(TargetRow{std::move(*key), std::move(row)});
  }
  rows = DZ_TRY(filter_targets_by_where(std::move(rows), &**del.where_clause, *table, session));
  if (cancel.is_cancelled()) return fail(SqlError::interrupted());
  MutationOutcome outcome;
  for (TargetRow& target : rows) {
    RowChange change{std::move(target.key), std::move(target.row), std::nullopt};
    DZ_TRY(apply_row_change(w, *table, change, session));
    ++outcome.changed;
    if (del.returning) outcome.pairs.push_back(ReturningPair{std::move(change.old_row), std::nullopt});
  }
  return end_compiled_write(finish_dml_result(std::move(outcome), *table, del.returning, session), cancel);
}

std::shared_ptr<CompiledStatement> compile_delete(const Schema& schema, const Statement& stmt) {
  const DeleteStmt& del = std::get<DeleteStmt>(stmt.v);
  if (!del.where_clause || statement_contains_subquery(stmt)) return nullptr;
  const TableSchema* table = compilable_write_target(schema, del.table, true);
  if (table == nullptr) return nullptr;
  std::optional<BoundKey> key = bind_write_key(*table, del.table, **del.where_clause);
  if (!key) return nullptr;
  return std::make_shared<CompiledDelete>(stmt, str_to_ascii_lowercase(del.table), std::move(*key),
                                          full_row_plan(*table), write_is_context_free(stmt, *table));
}

}  // namespace dz::sql
