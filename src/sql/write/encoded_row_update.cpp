#include "sql/write/encoded_row_update.hpp"

#include <algorithm>
#include <atomic>

#include "sql/access/access_path.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/write/encoded_row_plan.hpp"
#include "sql/write/in_place_rewrite.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "sql/write/upsert_single_pass.hpp"

namespace dz::sql {

namespace {

std::atomic<bool> g_encoded_paths{true};

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

bool has_column_check(const TableSchema& table) {
  for (const ColumnDef& c : table.columns) {
    if (c.check_expr) return true;
  }
  return false;
}

// Whether an index's entries may change when the columns at `changed` do:
// an inverted index always may; a B-tree index when its key columns, key
// expressions or predicate read one of them (a predicate not parsed is
// taken to read every column).
bool index_reads_any(const TableSchema& table, const IndexDef& index, std::span<const size_t> changed) {
  if (index.is_inverted() || !index.ann_filter_cols.empty()) return true;
  if (index.predicate_sql && !index.predicate_expr) return true;
  auto reads = [&](const Expr& e) {
    for (size_t p : collect_column_refs_sorted(e, table.columns)) {
      if (std::find(changed.begin(), changed.end(), p) != changed.end()) return true;
    }
    return false;
  };
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* ck = std::get_if<ColumnKey>(&item)) {
      if (std::find(changed.begin(), changed.end(), size_t{ck->position}) != changed.end()) return true;
    } else if (reads(*std::get<ExpressionKey>(item).expr)) {
      return true;
    }
  }
  return index.predicate_expr && reads(**index.predicate_expr);
}

// Whether some index entry of the table may change under the statement: the
// SET columns change, and so may every generated column.
bool update_changes_index_entries(const UpdateStmt& stmt, const TableSchema& table) {
  if (table.indexes.empty()) return false;
  std::vector<size_t> changed;
  for (const auto& [name, e] : stmt.assignments) {
    const std::optional<uint16_t> p = table.find_column(name);
    if (!p) return true;
    changed.push_back(*p);
  }
  for (const ColumnDef& c : table.columns) {
    if (c.generated_kind) changed.push_back(c.position);
  }
  for (const IndexDef& index : table.indexes) {
    if (index_reads_any(table, index, changed)) return true;
  }
  return false;
}

bool has_update_trigger(const Schema& schema, const TableSchema& table) {
  for (const TriggerDef& t : schema.triggers_of_table(table.name)) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Update) return true;
    }
  }
  return false;
}

}  // namespace

void set_encoded_row_paths(bool enabled) { g_encoded_paths.store(enabled); }
bool encoded_row_paths() { return g_encoded_paths.load(); }

bool encoded_row_update_fits(const Schema& schema, const UpdateStmt& stmt, const TableSchema& table) {
  for (const auto& [name, e] : stmt.assignments) {
    const std::optional<uint16_t> p = table.find_column(name);
    if (p && u16_slice_contains(table.primary_key, *p)) return false;
  }
  if (update_changes_index_entries(stmt, table) || !table.foreign_keys.empty() || !schema.fk_children(table.name).empty() ||
      !table.check_constraints.empty() || has_column_check(table) || stmt.returning.has_value() ||
      has_update_trigger(schema, table)) {
    return false;
  }
  return !(stmt.where_clause && expr_contains_subquery(**stmt.where_clause));
}

namespace {

// Whether the WHERE keeps the row (key and widened bytes), as the batch
// road answers it.
Result<bool, SqlError> where_keeps(const EvalSession& session, const TableSchema& table, const PreparedIndex& full,
                                   const Expr& where, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  Row row;
  std::span<const uint8_t> key_bytes = key;
  if (table.primary_key.empty()) key_bytes = {};
  DZ_TRY(index_key_values_from_row(full, key_bytes, value, row, &session));
  EvalSession s = session;
  s.columns = &table.ensure_column_map();
  s.row = row;
  return truth(DZ_TRY(eval_expr_with_session(where, EvalContext{s})));
}

}  // namespace

Result<uint64_t, SqlError> update_encoded_row(const WriteContext& ctx, const TableSchema& table,
                                              const EncodedRowPlan& plan, const PreparedIndex& full,
                                              const Expr* where, bool exact, std::span<const uint8_t> key) {
  txn::KeyLocation located;
  std::optional<txn::Bytes> value = DZ_TRY(ctx.txn.table_get_located(table.name, key, located));
  note_table_written(ctx.schema, table.name);
  if (!value) return uint64_t{0};
  const EvalSession session = ctx.session();
  std::vector<Value> scratch;
  auto widened = DZ_TRY(decode_row_for_update(scratch, table, full, key, *value, session));
  if (widened) *value = std::move(*widened);
  if (where != nullptr && !exact && !DZ_TRY(where_keeps(session, table, full, *where, key, *value))) {
    return uint64_t{0};
  }
  if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
  Row working(table.columns.size());
  DZ_TRY(load_encoded_row(plan, table, key, *value, working));
  RowBytes row{*value, &*value};
  std::vector<uint8_t> spare;
  std::optional<SqlError> not_null;
  DZ_TRY(apply_encoded_row_update(plan, table, working, row, spare, row_session(session, table, working), not_null));
  if (not_null) return fail(std::move(*not_null));
  // Nothing between the read and this put writes to the transaction: the
  // SET list and the WHERE read the row alone.
  DZ_TRY(ctx.txn.table_insert(table.name, key, *value, true, &located));
  return uint64_t{1};
}

Result<uint64_t, SqlError> update_encoded_rows(const WriteContext& ctx, const TableSchema& table,
                                               const EncodedRowPlan& plan, const PreparedIndex& full,
                                               const Expr* where, bool exact, txn::KvPairVec& pairs) {
  note_table_written(ctx.schema, table.name);
  const EvalSession session = ctx.session();
  // As on the general path: rows older than the table's layout are widened,
  // the WHERE clause is answered for every row before any SET is evaluated.
  // Only a WHERE the access path does not answer drops rows; without one
  // every row is written and the pairs are changed where they lie.
  std::vector<Value> scratch;
  const bool filtered = where != nullptr && !exact;
  txn::KvPairVec chosen;
  for (auto& [key, value] : pairs.pairs) {
    auto widened = DZ_TRY(decode_row_for_update(scratch, table, full, key, value, session));
    if (widened) value = std::move(*widened);
    if (!filtered) continue;
    if (!DZ_TRY(where_keeps(session, table, full, *where, key, value))) continue;
    chosen.push(std::move(key), std::move(value));
  }
  txn::KvPairVec& kept = filtered ? chosen : pairs;
  Row working(table.columns.size());
  std::vector<uint8_t> spare;
  std::optional<SqlError> not_null;
  {
    // Installed once for every row's SET list; one that cannot be installed
    // (the clock check) leaves each evaluation to meet its error itself.
    const EvalSession reads_working = row_session(session, table, working);
    const EvalSessionScope installed(reads_working);
    for (auto& [key, value] : kept.pairs) {
      if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
      for (Value& v : working) v = Value();
      DZ_TRY(load_encoded_row(plan, table, key, value, working));
      RowBytes row{value, &value};
      DZ_TRY(apply_encoded_row_update(plan, table, working, row, spare, reads_working, not_null));
    }
  }
  if (not_null) return fail(std::move(*not_null));
  return ctx.txn.table_put_batch(table.name, kept.pairs);
}

Result<std::optional<ExecutionResult>, SqlError> write_row(const WriteContext& ctx, const UpdateStmt& stmt,
                                                           const TableSchema& table) {
  using Out = std::optional<ExecutionResult>;
  if (!encoded_row_paths() || !encoded_row_update_fits(ctx.schema, stmt, table)) return Out();
  const std::optional<EncodedRowPlan> planned = DZ_TRY(plan_encoded_row_update(table, stmt.assignments));
  if (!planned) return Out();
  const EncodedRowPlan& plan = *planned;
  const Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  const AccessPath access = plan_access_path(table, where, false);
  const EvalSession session = ctx.session();
  const PreparedIndex full = full_row_plan(table);
  txn::WriteTxn& txn = ctx.txn;

  if (const auto* range = std::get_if<path::PkRange>(&access); range && range->exact && in_place_eligible(table, plan)) {
    note_table_written(ctx.schema, table.name);
    return Out(ExecutionResult::rows_affected(DZ_TRY(rewrite_range_in_place(txn, table, plan, full, *range, session))));
  }
  txn::KvPairVec pairs;
  bool exact = false;
  if (std::holds_alternative<path::FullScan>(access)) {
    // Entries the WHERE's filter rules out on their stored bytes are not
    // copied: the WHERE cannot keep their rows.
    std::optional<ScanFilter> stored;
    if (where != nullptr && access_shortcuts().scan_filters) stored = build_scan_filter(*where, table);
    RejectedEntries rejected;
    DZ_TRY(txn.table_for_each<SqlError>(
        table.name, [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
          if (stored && !DZ_TRY(scan_filter_passes(*stored, key, value))) {
            rejected.add();
            return true;
          }
          pairs.push(txn::Bytes(key.begin(), key.end()), txn::Bytes(value.begin(), value.end()));
          return true;
        }));
  } else if (const auto* lookup = std::get_if<path::PkLookup>(&access)) {
    const std::vector<uint8_t> key = encode_key(lookup->key_values);
    return Out(ExecutionResult::rows_affected(
        DZ_TRY(update_encoded_row(ctx, table, plan, full, where, lookup->exact, key))));
  } else if (const auto* list = std::get_if<path::PkList>(&access)) {
    exact = list->exact;
    for (const int64_t k : list->keys) {
      std::vector<uint8_t> key;
      encode_key_value(key, Value::integer(k));
      std::optional<txn::Bytes> value = DZ_TRY(txn.table_get(table.name, key));
      if (value) pairs.push(std::move(key), std::move(*value));
    }
  } else if (const auto* keys = std::get_if<path::KeyList>(&access)) {
    exact = keys->exact;
    WriteScanSource source(txn);
    for (std::vector<uint8_t>& key : DZ_TRY(key_list_row_keys(source, *keys))) {
      std::optional<txn::Bytes> value = DZ_TRY(txn.table_get(table.name, key));
      if (value) pairs.push(std::move(key), std::move(*value));
    }
  } else if (const auto* range = std::get_if<path::PkRange>(&access)) {
    exact = range->exact;
    DZ_TRY(txn.table_scan_from<SqlError>(
        table.name, range->start_key, [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
          switch (DZ_TRY(key_range_step(key, table, range->bounds))) {
            case RangeStep::Past: return false;
            case RangeStep::Before: return true;
            case RangeStep::Inside: break;
          }
          pairs.push(txn::Bytes(key.begin(), key.end()), txn::Bytes(value.begin(), value.end()));
          return true;
        }));
  } else {
    return Out();
  }
  return Out(ExecutionResult::rows_affected(DZ_TRY(update_encoded_rows(ctx, table, plan, full, where, exact, pairs))));
}

}  // namespace dz::sql
