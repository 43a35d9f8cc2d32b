#include "sql/write/batched_delete.hpp"

#include <algorithm>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/index_maintenance.hpp"
#include "sql/write/row_change.hpp"

namespace dz::sql {

namespace {

bool cancelled(const WriteContext& ctx) { return ctx.cancel != nullptr && ctx.cancel->is_cancelled(); }

Result<void, SqlError> remove_packed(txn::WriteTxn& txn, const std::string& tree, const PackedKeys& keys) {
  if (keys.ends.empty()) return {};
  std::vector<txn::ByteView> views;
  views.reserve(keys.ends.size());
  for (size_t i = 0; i < keys.ends.size(); ++i) views.push_back(keys.at(i));
  DZ_TRY(txn.table_delete_batch(tree, views));
  return {};
}

// An inverted index other than full text or JSONB (the vector index) keeps
// no entry per row here, so its keys read nothing.
bool keys_read_at_delete(const IndexDef& index) {
  if (!index.is_inverted()) return true;
  const InvertedIndexKind::Kind kind = index.kind.inverted.kind;
  return kind == InvertedIndexKind::Kind::Gin || kind == InvertedIndexKind::Kind::Fts;
}

void add_index_columns(const TableSchema& table, const IndexDef& index, std::vector<size_t>& out) {
  if (index.predicate_expr) collect_column_refs(**index.predicate_expr, table.columns, out);
  if (!keys_read_at_delete(index)) return;
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* column = std::get_if<ColumnKey>(&item)) out.push_back(column->position);
    else collect_column_refs(*std::get<ExpressionKey>(item).expr, table.columns, out);
  }
}

}  // namespace

TargetColumns batched_delete_columns(const WriteContext& ctx, const TableSchema& table, const Expr* where,
                                     const std::optional<std::vector<SelectColumn>>& returning) {
  // Any trigger, enabled or not, keeps the whole row: the request decides
  // the road after the rows are read, and only the batch reads so little.
  if (!ctx.schema.triggers_of_table(table.name).empty()) return std::nullopt;
  if (!table.foreign_keys.empty() || !ctx.schema.fk_children(table.name).empty()) return std::nullopt;
  std::vector<size_t> wanted(table.primary_key.begin(), table.primary_key.end());
  for (const IndexDef& index : table.indexes) add_index_columns(table, index, wanted);
  if (where != nullptr) {
    if (expr_contains_subquery(*where)) return std::nullopt;
    collect_column_refs(*where, table.columns, wanted);
  }
  if (returning) {
    for (const SelectColumn& item : *returning) {
      if (item.kind != SelectColumn::Kind::Expr || !item.expr) return std::nullopt;
      const std::optional<size_t> column = resolve_column_ref(table.columns, **item.expr);
      if (!column) return std::nullopt;
      wanted.push_back(*column);
    }
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

bool deletes_as_batch(const ChangeRequest& request) {
  return request.kind == ChangeKind::Remove && request.top_level && !request.reread && !request.row_triggers &&
         !request.statement_triggers && !request.has_referencing_keys;
}

Result<MutationOutcome, SqlError> delete_rows_batched(const WriteContext& ctx, std::unique_ptr<ChangeRequest> request) {
  ChangeRequest& r = *request;
  const TableSchema& table = *r.table;
  const EvalSession session = ctx.session();
  // The entry keys of every index, built row by row so that the first row
  // that fails is the one the row-by-row road would have failed on.
  std::vector<PackedKeys> entries(table.indexes.size());
  size_t built = 0;
  std::optional<SqlError> failed;
  for (; built < r.rows.size() && !failed; ++built) {
    if (built % 256 == 0 && cancelled(ctx)) return fail(SqlError::interrupted());
    const RowChange& change = r.rows[built];
    auto step = [&]() -> Result<void, SqlError> {
      const std::vector<Value> key_values = DZ_TRY(row_key_values(table, change.old_row, change.key));
      for (size_t i = 0; i < table.indexes.size(); ++i) {
        const IndexDef& index = table.indexes[i];
        if (!DZ_TRY(row_in_partial_index(table, index, change.old_row, session))) continue;
        DZ_TRY(append_index_entry_keys(entries[i], table, index, change.old_row, key_values, change.key, session));
      }
      return {};
    };
    if (auto done = step(); !done) failed = std::move(done).error();
  }
  // On a failure the rows before the failing one go, with whatever entries
  // of the failing row were built (the row-by-row road removed those too).
  const size_t gone = failed ? built - 1 : built;
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    DZ_TRY(remove_packed(ctx.txn, index_tree_name(table.name, table.indexes[i].name), entries[i]));
  }
  std::vector<txn::ByteView> keys;
  keys.reserve(gone);
  for (size_t i = 0; i < gone; ++i) keys.emplace_back(r.rows[i].key);
  DZ_TRY(ctx.txn.table_delete_batch(table.name, keys));
  if (failed) return fail(std::move(*failed));
  MutationOutcome outcome;
  outcome.changed = r.rows.size();
  if (r.collect_pairs) {
    outcome.pairs.reserve(r.rows.size());
    for (RowChange& change : r.rows) outcome.pairs.push_back(ReturningPair{std::move(change.old_row), std::nullopt});
  }
  return outcome;
}

}  // namespace dz::sql
