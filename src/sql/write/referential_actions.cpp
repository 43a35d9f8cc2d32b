#include "sql/write/referential_actions.hpp"

#include <atomic>

#include "sql/schema/index_keys.hpp"
#include "sql/write/change_request.hpp"
#include "sql/write/fk_lookups.hpp"
#include "sql/write/foreign_key_check.hpp"
#include "sql/write/table_bookkeeping.hpp"

namespace dz::sql {

namespace {

std::atomic<bool> g_direct_paths{true};

bool cancelled(const WriteContext& ctx) { return ctx.cancel != nullptr && ctx.cancel->is_cancelled(); }

// Empties the child table and its one index when every row of it references
// the deleted key (then both trees hold exactly the entries found).
Result<bool, SqlError> try_clear_child_table(const WriteContext& ctx, const TableSchema& child, const IndexDef& index,
                                             const std::string& tree, std::span<const ChildEntry> entries) {
  if (index.unique || entries.size() <= 1) return false;
  if (DZ_TRY(ctx.txn.table_entry_count(child.name)) != entries.size()) return false;
  if (DZ_TRY(ctx.txn.table_entry_count(tree)) != entries.size()) return false;
  for (const ChildEntry& e : entries) {
    if (cancelled(ctx)) return fail(SqlError::interrupted());
    if (!DZ_TRY(ctx.txn.table_get(child.name, e.row_key))) return false;
  }
  DZ_TRY(ctx.txn.clear_table(tree));
  DZ_TRY(ctx.txn.clear_table(child.name));
  return true;
}

Result<void, SqlError> direct_cascade_delete(const WriteContext& ctx, const TableSchema& child, const IndexDef& index,
                                             std::span<const ChildEntry> entries) {
  note_table_written(ctx.schema, child.name);
  const std::string tree = index_tree_name(child.name, index.name);
  if (DZ_TRY(try_clear_child_table(ctx, child, index, tree, entries))) return {};
  for (const ChildEntry& e : entries) {
    if (cancelled(ctx)) return fail(SqlError::interrupted());
    DZ_TRY(ctx.txn.table_delete(tree, e.index_key));
    DZ_TRY(ctx.txn.table_delete(child.name, e.row_key));
  }
  return {};
}

}  // namespace

void set_direct_delete_paths(bool enabled) { g_direct_paths.store(enabled, std::memory_order_relaxed); }
bool direct_delete_paths() { return g_direct_paths.load(std::memory_order_relaxed); }

bool has_delete_trigger(const Schema& schema, std::string_view table) {
  for (const TriggerDef& t : schema.triggers_of_table(table)) {
    if (!t.enabled || (t.timing != TriggerTiming::Before && t.timing != TriggerTiming::After)) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Delete) return true;
    }
  }
  return false;
}

Result<std::vector<Assignment>, SqlError> fk_action_assignments(const ForeignKeyConstraint& fk, ForeignKeyAction action,
                                                                const TableSchema& child, const TableSchema& parent,
                                                                const std::optional<Row>& new_parent_row) {
  std::vector<Assignment> out;
  out.reserve(fk.columns.size());
  for (size_t i = 0; i < fk.columns.size(); ++i) {
    const ColumnDef& col = child.columns[fk.columns[i]];
    Expr value = expr::Literal{Value::null()};
    if (action == ForeignKeyAction::Cascade) {
      const std::optional<uint16_t> p =
          i < fk.referred_columns.size() ? parent.find_column(fk.referred_columns[i]) : std::nullopt;
      if (!p) {
        return fail(SqlError::column_not_found(i < fk.referred_columns.size() ? fk.referred_columns[i] : col.name));
      }
      value = expr::Literal{(*new_parent_row)[*p]};
    } else if (action == ForeignKeyAction::SetDefault && col.default_expr) {
      value = **col.default_expr;
    }
    out.emplace_back(col.name, std::move(value));
  }
  return out;
}

Result<std::unique_ptr<ChangeRequest>, SqlError> dispatch_child_key(const WriteContext& ctx, const TableSchema& parent,
                                                                    const FkChild& child,
                                                                    std::span<const Value> old_row,
                                                                    const std::optional<Row>& new_row,
                                                                    std::vector<PendingNoActionCheck>& pending) {
  using Out = std::unique_ptr<ChangeRequest>;
  const EvalSession session = ctx.session();
  auto refs = DZ_TRY(find_referencing_rows(ctx.txn, parent, child, old_row, new_row, session));
  if (!refs || refs->entries.empty()) return Out();
  const ForeignKeyAction action = new_row ? child.fk->on_update : child.fk->on_delete;
  const TableSchema& table = *child.child;
  switch (action) {
    case ForeignKeyAction::NoAction:
      pending.push_back(PendingNoActionCheck{refs->resolved.collations, std::move(refs->parent_key), &table, child.fk});
      return Out();
    case ForeignKeyAction::Restrict: return fail(restrict_violation(parent, table));
    case ForeignKeyAction::Cascade:
      if (!new_row) {
        if (direct_delete_paths() && table.indexes.size() == 1 && ctx.schema.fk_children(table.name).empty() &&
            !has_delete_trigger(ctx.schema, table.name)) {
          DZ_TRY(direct_cascade_delete(ctx, table, *refs->index, refs->entries));
          return Out();
        }
        std::vector<TargetRow> rows = DZ_TRY(fetch_child_rows(ctx.txn, table, refs->entries, session));
        return build_change_request(ctx, table, std::nullopt, false, std::move(rows), false);
      }
      break;
    case ForeignKeyAction::SetNull:
    case ForeignKeyAction::SetDefault: break;
  }
  std::vector<Assignment> assignments = DZ_TRY(fk_action_assignments(*child.fk, action, table, parent, new_row));
  std::vector<TargetRow> rows = DZ_TRY(fetch_child_rows(ctx.txn, table, refs->entries, session));
  return build_change_request(ctx, table, std::move(assignments), false, std::move(rows), false);
}

Result<void, SqlError> run_pending_no_action_checks(const WriteContext& ctx,
                                                    std::vector<PendingNoActionCheck>& pending) {
  const EvalSession session = ctx.session();
  std::vector<uint8_t> scratch;
  for (const PendingNoActionCheck& check : pending) {
    const IndexDef* index = DZ_TRY(fk_backing_index(*check.child, *check.fk, check.collations));
    const std::vector<ChildEntry> entries = DZ_TRY(
        fk_child_entries(ctx.txn, *check.child, *check.fk, *index, check.collations, check.parent_key, session));
    for (const TargetRow& row : DZ_TRY(fetch_child_rows(ctx.txn, *check.child, entries, session))) {
      DZ_TRY(check_foreign_keys(ctx.txn, ctx.schema, *check.child, *check.fk, row.row, row.key, scratch));
    }
  }
  pending.clear();
  return {};
}

}  // namespace dz::sql
