#include "sql/write/row_change.hpp"

#include <algorithm>
#include <optional>

#include "sql/encoding/key_codec.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/write/check_constraint.hpp"
#include "sql/write/foreign_key_check.hpp"
#include "sql/write/index_maintenance.hpp"
#include "sql/write/row_write.hpp"
#include "sql/write/values_identical.hpp"

namespace dz::sql {

namespace {

bool fk_needs_check(const TableSchema& table, const ForeignKeyConstraint& fk, const RowChange& change,
                    bool key_changed, std::span<const std::string> set_columns) {
  if (key_changed) return true;
  for (uint16_t p : fk.columns) {
    if (!values_identical(change.old_row[p], (*change.new_row)[p])) return true;
  }
  for (uint16_t p : fk.columns) {
    for (const std::string& name : set_columns) {
      if (str_to_ascii_lowercase(name) == str_to_ascii_lowercase(table.columns[p].name)) return true;
    }
  }
  return false;
}

}  // namespace

SqlError unique_violation_error(const TableSchema& table, const IndexDef& index) {
  if (index.matches_columns(table)) return SqlError::duplicate_key();
  // A UNIQUE constraint's index is "__uq_{table}_{name or ordinal}": the
  // user knows the constraint, never that name.
  const std::string prefix = "__uq_" + fold_name(table.name) + "_";
  if (!index.name.starts_with(prefix)) return SqlError::unique_violation(index.name);
  const std::string_view rest = std::string_view(index.name).substr(prefix.size());
  std::string columns;
  for (const IndexKeyItem& key : index.keys)
    if (const auto* column = std::get_if<ColumnKey>(&key); column && column->position < table.columns.size())
      columns += (columns.empty() ? "" : ", ") + table.columns[column->position].name;
  const bool named =
      !rest.empty() && !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  return SqlError::unique_constraint_violation(
      index.name, (named ? "constraint '" + std::string(rest) + "', " : std::string()) + "UNIQUE (" + columns +
                      ") of table '" + table.name + "'");
}

Result<std::vector<Value>, SqlError> row_key_values(const TableSchema& table, std::span<const Value> row,
                                                    std::span<const uint8_t> stored_key) {
  std::vector<Value> out;
  if (table.primary_key.empty()) {
    out.push_back(DZ_TRY(decode_key_value(stored_key)).value);
    return out;
  }
  out.reserve(table.primary_key.size());
  for (uint16_t p : table.primary_key) out.push_back(row[p]);
  return out;
}

std::vector<uint8_t> new_row_key(const TableSchema& table, std::span<const Value> row,
                                 std::span<const uint8_t> stored_key) {
  if (table.primary_key.empty()) return std::vector<uint8_t>(stored_key.begin(), stored_key.end());
  std::vector<uint8_t> out;
  for (uint16_t p : table.primary_key) encode_key_value(out, row[p]);
  return out;
}

Result<void, SqlError> check_new_row(txn::WriteTxn& txn, const Schema& schema, const TableSchema& table,
                                     const RowChange& change, std::span<const std::string> set_columns,
                                     const EvalSession& base) {
  const Row& row = *change.new_row;
  const ColumnMap& columns = table.ensure_column_map();
  EvalSession session = base;
  session.columns = &columns;
  session.row = row;
  for (const ColumnDef& col : table.columns) {
    const bool key = u16_slice_contains(table.primary_key, col.position);
    if ((!col.nullable || key) && row[col.position].is_null()) return fail(SqlError::not_null_violation(col.name));
    if (!col.check_expr) continue;
    const Value v = DZ_TRY(eval_expr_with_session(**col.check_expr, EvalContext{session}));
    if (check_constraint_fails(v)) return fail(SqlError::check_violation(col.check_name.value_or(col.name)));
  }
  for (const TableCheckConstraint& check : table.check_constraints) {
    const Value v = DZ_TRY(eval_expr_with_session(*check.expr, EvalContext{session}));
    if (check_constraint_fails(v)) return fail(SqlError::check_violation(check.name.value_or(check.sql)));
  }
  if (table.foreign_keys.empty()) return {};
  bool key_changed = false;
  for (uint16_t p : table.primary_key) key_changed = key_changed || !values_identical(change.old_row[p], row[p]);
  const std::vector<uint8_t> key = new_row_key(table, row, change.key);
  std::vector<uint8_t> scratch;
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (fk.columns.empty() ? !key_changed : !fk_needs_check(table, fk, change, key_changed, set_columns)) continue;
    DZ_TRY(check_foreign_keys(txn, schema, table, fk, row, key, scratch));
  }
  return {};
}

Result<void, SqlError> apply_row_change(txn::WriteTxn& txn, const TableSchema& table, const RowChange& change,
                                        const EvalSession& session) {
  const std::vector<Value> old_key_values = DZ_TRY(row_key_values(table, change.old_row, change.key));
  if (!change.new_row) {
    DZ_TRY(remove_row_index_entries_all(txn, table, change.old_row, old_key_values, change.key, session));
    DZ_TRY(txn.table_delete(table.name, change.key));
    return {};
  }
  const Row& row = *change.new_row;
  const std::vector<Value> new_key_values = DZ_TRY(row_key_values(table, row, change.key));
  const std::vector<uint8_t> new_key = new_row_key(table, row, change.key);
  if (new_key.size() > kMaxRowKeyBytes) return fail(SqlError::key_too_large(new_key.size(), kMaxRowKeyBytes));
  std::vector<uint8_t> encoded;
  DZ_TRY(encode_table_row(table, row, encoded));
  const bool key_changed = new_key != change.key;
  const std::vector<IndexChange> plan = DZ_TRY(index_change_plan(table, change.old_row, row, key_changed, session));
  // A GIN index the row stays in, under the same key, keeps the entries both
  // rows share: its old terms are read here, where the others are removed,
  // and only the difference is written below.
  std::vector<std::optional<std::vector<std::vector<uint8_t>>>> kept_terms(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].remove) continue;
    const IndexDef& index = table.indexes[i];
    if (plan[i].insert && !key_changed && updated_by_term_difference(index)) {
      kept_terms[i] = DZ_TRY(inverted_terms(index, change.old_row, session));
      continue;
    }
    DZ_TRY(remove_index_entries(txn, table, index, change.old_row, old_key_values, change.key, session));
  }
  if (key_changed) {
    // Insert-if-absent: a key another row holds is the collision, and that
    // row stays as it was.
    if (DZ_TRY(txn.table_insert_returning_old(table.name, new_key, encoded))) return fail(SqlError::duplicate_key());
    DZ_TRY(txn.table_delete(table.name, change.key));
  } else {
    DZ_TRY(txn.table_insert(table.name, new_key, encoded, true));
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].insert) continue;
    const IndexDef& index = table.indexes[i];
    if (kept_terms[i]) {
      DZ_TRY(update_inverted_entries(txn, table, index, *kept_terms[i], row, new_key, session));
      continue;
    }
    if (index.is_inverted()) {
      DZ_TRY(insert_inverted_entries(txn, table, index, row, new_key, session));
      continue;
    }
    const std::string tree = index_tree_name(table.name, index.name);
    std::vector<uint8_t> entry;
    const bool null_seen = DZ_TRY(build_index_key(entry, index, row, new_key_values, table, &session));
    const std::vector<uint8_t> value = build_index_key_from_values(index, row, new_key_values);
    if (!index.unique || null_seen) {
      DZ_TRY(txn.table_insert(tree, entry, value));
      continue;
    }
    // The row's own old entry is gone (or was never there), so a present
    // key belongs to another row, whose entry is left untouched.
    if (DZ_TRY(txn.table_insert_returning_old(tree, entry, value))) return fail(unique_violation_error(table, index));
  }
  return {};
}

}  // namespace dz::sql
