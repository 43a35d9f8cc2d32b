#include "sql/compiled/compiled_insert.hpp"

#include "sql/compiled/counters.hpp"
#include "sql/compiled/dml_support.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/write/insert_scratch.hpp"

namespace dz::sql {

CompiledInsert::CompiledInsert(const Statement& source, std::string table_name, InsertPlan plan, bool clock_free)
    : CompiledWrite(source, std::move(table_name), clock_free), plan_(std::move(plan)) {}

Result<ExecutionResult, SqlError> CompiledInsert::execute(GeneralExecutor& conn, const Statement& stmt,
                                                          std::span<const Value> params, CompiledTxn txn) {
  auto* const* write = std::get_if<txn::WriteTxn*>(&txn);
  if (write == nullptr) return fail(read_only_write_refusal());
  txn::WriteTxn& w = **write;
  const TableSchema* table = conn.schema().table(table_name_);
  if (&stmt != source_ || table == nullptr || conn.schema().legacy_volatile_note) {
    count(compiled_counters().write_general_runs);
    return conn.run_general_write(w, stmt);
  }
  count(compiled_counters().insert_runs);
  const CancelFlag cancel = w.cancel_token();
  const WriteContext ctx = compiled_write_context(conn, w, params, cancel);
  InsertScratchLease scratch;
  return end_compiled_write(
      execute_planned_insert(ctx, std::get<InsertStmt>(stmt.v), *table, plan_, scratch.get(), nullptr), cancel);
}

std::shared_ptr<CompiledStatement> compile_insert(const Schema& schema, const Statement& stmt) {
  const InsertStmt& insert = std::get<InsertStmt>(stmt.v);
  if (insert.source.kind != InsertSource::Kind::Values || statement_contains_subquery(stmt)) return nullptr;
  // A DO UPDATE changes existing rows, which other tables' keys may point at.
  const bool updates = insert.on_conflict && insert.on_conflict->action.kind == OnConflictAction::Kind::DoUpdate;
  const TableSchema* table = compilable_write_target(schema, insert.table, updates);
  if (table == nullptr) return nullptr;
  // A target list or conflict clause that does not resolve fails on the
  // general executor's road, before any row.
  auto plan = plan_insert(*table, insert);
  if (!plan) return nullptr;
  return std::make_shared<CompiledInsert>(stmt, str_to_ascii_lowercase(insert.table), std::move(*plan),
                                          write_is_context_free(stmt, *table));
}

}  // namespace dz::sql
