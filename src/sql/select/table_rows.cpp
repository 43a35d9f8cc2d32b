#include "sql/select/table_rows.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/access/covering_index_scan.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/key_order.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "sql/eval/session.hpp"
#include "sql/select/index_count.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

Result<TableRows, SqlError> execute_access_path_rows(ScanSource& source, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel, bool inverted_paths) {
  DZ_CHECK(check_cancel(cancel));
  const Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  const std::optional<IndexDecodePlan> plan = DZ_TRY(build_index_decode_plan(table, stmt, cancel));
  std::optional<PlannedDecode> planned;
  if (plan) planned = PlannedDecode{&*plan, &table.ensure_column_map(), where};
  const AccessPath path = plan_access_path(table, where, inverted_paths);
  AccessRows rows = DZ_TRY(execute_access_path(source, table, where, limit_hint, path, planned ? &*planned : nullptr));
  return TableRows{std::move(rows.rows), rows.where_applied};
}

namespace {

std::optional<std::vector<size_t>> named_columns(const TableSchema& table, const SelectStmt& stmt);

// The decode plan of the statement's rows: the one the table needs (dropped
// columns, DEFAULTs), else one reading only the columns the statement
// names where that is fewer than all of them, as a covering read would; a
// subquery may read the row's other columns by name, and a VIRTUAL column
// computed on decoding may fail, so with either the rows are decoded whole.
Result<std::optional<IndexDecodePlan>, SqlError> statement_decode_plan(const TableSchema& table,
                                                                       const SelectStmt& stmt,
                                                                       const CancelFlag* cancel) {
  std::optional<IndexDecodePlan> plan = DZ_TRY(build_index_decode_plan(table, stmt, cancel));
  if (plan || select_contains_subquery(stmt) || !stmt.joins.empty() ||
      std::any_of(table.columns.begin(), table.columns.end(), [](const ColumnDef& c) { return c.is_virtual(); })) {
    return plan;
  }
  const std::optional<std::vector<size_t>> named = named_columns(table, stmt);
  if (!named || named->size() >= table.columns.size()) return plan;
  const Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  return std::optional<IndexDecodePlan>(build_named_decode_plan(table, *named, where));
}

// `path`: the planner's path for the statement's WHERE. `pass_over_offset`:
// the caller takes `passed_over` off the OFFSET.
Result<TableRows, SqlError> read_statement_rows(ScanSource& source, const TableSchema& table, const SelectStmt& stmt,
                                                const CancelFlag* cancel, AccessPath path, bool pass_over_offset) {
  DZ_CHECK(check_cancel(cancel));
  const Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  const std::optional<IndexDecodePlan> plan = DZ_TRY(statement_decode_plan(table, stmt, cancel));
  std::optional<PlannedDecode> planned;
  if (plan) planned = PlannedDecode{&*plan, &table.ensure_column_map(), where};
  if (std::optional<path::IndexScan> ordered = ordering_index_path(stmt, table, path)) path = std::move(*ordered);
  const std::optional<KeyOrderRead> order = plan_key_order_read(stmt, table, path);
  const std::optional<uint64_t> limit = order ? order->rows : std::nullopt;
  KeyWalk walk;
  if (order && order->backward) walk = KeyWalk{KeyDirection::Backward, order->tied_columns};
  // The OFFSET drops the first rows of the walk's order, which is the
  // statement's (or it has no ORDER BY).
  if (order && pass_over_offset) walk.pass_over = key_order_offset(stmt);
  AccessRows rows = DZ_TRY(execute_access_path(source, table, where, limit, path, planned ? &*planned : nullptr, walk));
  return TableRows{std::move(rows.rows), rows.where_applied, order && order->sorted, rows.passed_over};
}

// The stored columns `stmt` names, each once; nothing when a name resolves
// to no column of the table and is no SELECT-list alias, or when a column
// is computed on reading.
std::optional<std::vector<size_t>> named_columns(const TableSchema& table, const SelectStmt& stmt) {
  std::vector<size_t> out;
  bool known = true;
  auto add = [&](const Expr& e) {
    walk_operands(e, [&](const Expr& n) {
      if (n.as<expr::Column>() == nullptr && n.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
      if (const std::optional<size_t> at = resolve_column_ref(table.columns, n)) {
        out.push_back(*at);
        return WalkStep::Skip;
      }
      const auto* c = n.as<expr::Column>();
      known = c != nullptr && std::any_of(stmt.columns.begin(), stmt.columns.end(), [&](const SelectColumn& item) {
        return item.alias && str_eq_ignore_ascii_case(*item.alias, c->name);
      });
      return known ? WalkStep::Skip : WalkStep::Stop;
    });
  };
  for (const SelectColumn& item : stmt.columns) {
    if (item.kind == SelectColumn::Kind::AllColumns) {
      for (size_t i = 0; i < table.columns.size(); ++i) out.push_back(i);
    } else if (item.kind != SelectColumn::Kind::Expr) {
      return std::nullopt;
    } else {
      add(**item.expr);
    }
  }
  if (stmt.where_clause) add(**stmt.where_clause);
  for (const Expr& g : stmt.group_by) add(g);
  if (stmt.having) add(**stmt.having);
  for (const OrderByItem& o : stmt.order_by) add(*o.expr);
  if (!known) return std::nullopt;
  sort_unique_positions(out);
  for (size_t p : out) {
    if (table.columns[p].generated_kind) return std::nullopt;
  }
  return out;
}

// The rows of a covered key list (key_list_covering_columns), read from
// the index entries alone and put in key order, the order the probes' rows
// come in when read from the table: only the table is not visited.
Result<std::optional<TableRows>, SqlError> read_covered_key_list_rows(ScanSource& source, const TableSchema& table,
                                                                      const SelectStmt& stmt,
                                                                      const AccessPath& path) {
  const std::optional<std::vector<std::pair<size_t, size_t>>> covered = key_list_covering_columns(table, stmt, path);
  if (!covered) return std::optional<TableRows>();
  const path::KeyList& list = std::get<path::KeyList>(path);
  std::vector<Row> rows = DZ_TRY(covering_key_probe_table_rows(source, table, list.parts[0], *covered));
  const size_t key = table.primary_key[0];
  std::sort(rows.begin(), rows.end(),
            [key](const Row& a, const Row& b) { return a[key].as_integer() < b[key].as_integer(); });
  return std::optional<TableRows>(TableRows{std::move(rows), list.exact, false});
}

// As read_statement_rows, from the entries of `path` alone where they hold
// every column the statement names.
Result<std::optional<TableRows>, SqlError> read_covered_statement_rows(ScanSource& source, const TableSchema& table,
                                                                       const SelectStmt& stmt,
                                                                       const CancelFlag* cancel,
                                                                       const AccessPath& path) {
  DZ_CHECK(check_cancel(cancel));
  if (!stmt.where_clause) return std::optional<TableRows>();
  if (std::holds_alternative<path::KeyList>(path)) return read_covered_key_list_rows(source, table, stmt, path);
  const auto* scan = std::get_if<path::IndexScan>(&path);
  if (scan == nullptr || plan_key_order_read(stmt, table, path)) return std::optional<TableRows>();
  const std::optional<std::vector<std::pair<size_t, size_t>>> covered = statement_covering_columns(table, stmt, path);
  if (!covered) return std::optional<TableRows>();
  std::vector<Row> rows = DZ_TRY(covering_index_table_rows(source, table, *scan, *covered));
  // Where the walk applies every conjunct itself, the rows need no test.
  const bool applied = index_scan_covers_where(table, **stmt.where_clause, path);
  return std::optional<TableRows>(TableRows{std::move(rows), applied, false});
}

// Where the keys are sought: the primary key whole, its leading column
// (the other key columns follow), or the leading column of an index.
struct KeyTree {
  bool prefixes = false;
  const IndexDef* index = nullptr;
  std::vector<RangeBound> row_key_bounds;  // an index's: on the row key after its one column
};

// One read of every key (a key list, or a list of prefixes walked in turn,
// of the table's tree or the index's), so the row decoding is prepared
// once for all of them.
Result<std::vector<Row>, SqlError> read_rows_by_integer_keys(ScanSource& source, const TableSchema& table,
                                                             const SelectStmt& stmt, std::span<const int64_t> keys,
                                                             const CancelFlag* cancel, KeyTree tree,
                                                             const RowTemplate* whole) {
  DZ_CHECK(check_cancel(cancel));
  if (keys.empty()) return std::vector<Row>();
  const std::optional<IndexDecodePlan> plan = DZ_TRY(build_index_decode_plan(table, stmt, cancel));
  std::optional<PlannedDecode> planned;
  if (plan) {
    planned = PlannedDecode{&*plan, &table.ensure_column_map(), nullptr};
  } else if (whole != nullptr) {
    planned = PlannedDecode{nullptr, &table.ensure_column_map(), nullptr, whole};
  }
  AccessPath path = path::PkList{std::vector<int64_t>(keys.begin(), keys.end()), true};
  if (tree.prefixes || tree.index != nullptr) {
    path::KeyProbes probes;
    probes.tree_name = table.name;
    probes.key_column_count = table.primary_key.size();
    probes.column = table.primary_key[0];
    if (tree.index != nullptr) {
      probes.index_name = tree.index->name;
      probes.tree_name = index_tree_name(table.name, tree.index->name);
      probes.key_column_count = tree.index->keys.size();
      probes.column = std::get<ColumnKey>(tree.index->keys.front()).position;
      probes.unique = tree.index->unique;
      if (!probes.unique && probes.key_column_count == 1 && table.primary_key.size() == 1) {
        probes.row_key_bounds = std::move(tree.row_key_bounds);
        if (!probes.row_key_bounds.empty()) probes.row_key_column_count = 1;
      }
    }
    probes.prefixes.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) encode_key_value(probes.prefixes[i], Value::integer(keys[i]));
    path::KeyList list;
    list.parts.push_back(std::move(probes));
    list.exact = true;
    path = std::move(list);
  }
  AccessRows found = DZ_TRY(execute_access_path(source, table, nullptr, std::nullopt, path, planned ? &*planned : nullptr));
  return std::move(found.rows);
}

}  // namespace

}  // namespace dz::sql

namespace dz::sql {

Result<std::vector<Row>, SqlError> read_rows_by_integer_keys(txn::ReadTxn& txn, const TableSchema& table,
                                                             const SelectStmt& stmt, std::span<const int64_t> keys,
                                                             const CancelFlag* cancel,
                                                             const RowTemplate* whole) {
  ReadScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel, KeyTree{}, whole);
}

Result<std::vector<Row>, SqlError> read_rows_by_integer_keys(txn::WriteTxn& txn, const TableSchema& table,
                                                             const SelectStmt& stmt, std::span<const int64_t> keys,
                                                             const CancelFlag* cancel,
                                                             const RowTemplate* whole) {
  WriteScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel, KeyTree{}, whole);
}

Result<std::vector<Row>, SqlError> read_rows_by_integer_key_prefixes(txn::ReadTxn& txn, const TableSchema& table,
                                                                     const SelectStmt& stmt,
                                                                     std::span<const int64_t> keys,
                                                                     const CancelFlag* cancel,
                                                                     const RowTemplate* whole) {
  ReadScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel, KeyTree{true, nullptr}, whole);
}

Result<std::vector<Row>, SqlError> read_rows_by_integer_key_prefixes(txn::WriteTxn& txn, const TableSchema& table,
                                                                     const SelectStmt& stmt,
                                                                     std::span<const int64_t> keys,
                                                                     const CancelFlag* cancel,
                                                                     const RowTemplate* whole) {
  WriteScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel, KeyTree{true, nullptr}, whole);
}

bool plain_integer_index(const TableSchema& table, const IndexDef& index, size_t column) {
  if (index.is_inverted() || index.has_predicate() || index.keys.empty()) return false;
  if (!std::all_of(index.keys.begin(), index.keys.end(),
                   [](const IndexKeyItem& k) { return std::holds_alternative<ColumnKey>(k); })) {
    return false;
  }
  return std::get<ColumnKey>(index.keys.front()).position == column &&
         table.columns[column].data_type.is(ValueKind::Integer);
}

Result<std::vector<Row>, SqlError> read_rows_by_integer_index_keys(txn::ReadTxn& txn, const TableSchema& table,
                                                                   const SelectStmt& stmt, const IndexDef& index,
                                                                   std::span<const int64_t> keys,
                                                                   const CancelFlag* cancel,
                                                                   std::vector<RangeBound> row_key_bounds,
                                                                   const RowTemplate* whole) {
  ReadScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel,
                                   KeyTree{false, &index, std::move(row_key_bounds)}, whole);
}

Result<std::vector<Row>, SqlError> read_rows_by_integer_index_keys(txn::WriteTxn& txn, const TableSchema& table,
                                                                   const SelectStmt& stmt, const IndexDef& index,
                                                                   std::span<const int64_t> keys,
                                                                   const CancelFlag* cancel,
                                                                   std::vector<RangeBound> row_key_bounds,
                                                                   const RowTemplate* whole) {
  WriteScanSource source(txn);
  return read_rows_by_integer_keys(source, table, stmt, keys, cancel,
                                   KeyTree{false, &index, std::move(row_key_bounds)}, whole);
}

namespace {

AccessPath statement_path(const TableSchema& table, const SelectStmt& stmt, bool inverted_paths) {
  return plan_access_path(table, stmt.where_clause ? &**stmt.where_clause : nullptr, inverted_paths);
}

// The path planned once serves both the covered read and the plain one.
Result<TableRows, SqlError> read_table_rows(ScanSource& source, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel, AccessPath path) {
  if (std::optional<TableRows> covered = DZ_TRY(read_covered_statement_rows(source, table, stmt, cancel, path))) {
    return std::move(*covered);
  }
  return read_statement_rows(source, table, stmt, cancel, std::move(path), true);
}

}  // namespace

Result<TableRows, SqlError> read_statement_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                                const CancelFlag* cancel) {
  ReadScanSource source(txn);
  return read_statement_rows(source, table, stmt, cancel, statement_path(table, stmt, true), false);
}

Result<TableRows, SqlError> read_statement_rows(txn::WriteTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                                const CancelFlag* cancel) {
  WriteScanSource source(txn);
  return read_statement_rows(source, table, stmt, cancel, statement_path(table, stmt, false), false);
}

std::optional<std::vector<std::pair<size_t, size_t>>> key_list_covering_columns(const TableSchema& table,
                                                                               const SelectStmt& stmt,
                                                                               const AccessPath& path) {
  const auto* list = std::get_if<path::KeyList>(&path);
  if (list == nullptr || list->parts.size() != 1 || table.primary_key.size() != 1) return std::nullopt;
  const path::KeyProbes& probes = list->parts[0];
  if (probes.index_name.empty() || probes.stretch ||
      !table.columns[table.primary_key[0]].data_type.is(ValueKind::Integer) ||
      (!probes.row_key_bounds.empty() && probes.probe_columns != probes.key_column_count)) {
    return std::nullopt;
  }
  path::IndexScan named;
  named.index_name = probes.index_name;
  return statement_covering_columns(table, stmt, AccessPath(std::move(named)));
}

Result<TableRows, SqlError> read_table_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel) {
  ReadScanSource source(txn);
  return read_table_rows(source, table, stmt, cancel, statement_path(table, stmt, true));
}

Result<TableRows, SqlError> read_table_rows(txn::ReadTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel, AccessPath path) {
  ReadScanSource source(txn);
  return read_table_rows(source, table, stmt, cancel, std::move(path));
}

Result<TableRows, SqlError> read_table_rows(txn::WriteTxn& txn, const TableSchema& table, const SelectStmt& stmt,
                                            const CancelFlag* cancel) {
  WriteScanSource source(txn);
  return read_table_rows(source, table, stmt, cancel, statement_path(table, stmt, false));
}

std::optional<std::vector<std::pair<size_t, size_t>>> statement_covering_columns(const TableSchema& table,
                                                                                const SelectStmt& stmt,
                                                                                const AccessPath& path) {
  if (!table.dropped_positions.empty() || select_contains_subquery(stmt) || !stmt.joins.empty()) return std::nullopt;
  const std::optional<std::vector<size_t>> named = named_columns(table, stmt);
  if (!named) return std::nullopt;
  return covering_index_columns(table, path, *named);
}


Result<TableRows, SqlError> execute_access_path_rows(txn::ReadTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel) {
  ReadScanSource source(txn);
  return execute_access_path_rows(source, table, stmt, limit_hint, cancel, true);
}

Result<TableRows, SqlError> execute_access_path_rows(txn::WriteTxn& txn, const TableSchema& table,
                                                     const SelectStmt& stmt, std::optional<uint64_t> limit_hint,
                                                     const CancelFlag* cancel) {
  WriteScanSource source(txn);
  return execute_access_path_rows(source, table, stmt, limit_hint, cancel, false);
}

Result<void, SqlError> keep_rows_passing(const Expr& where, const ColumnMap& columns, std::vector<Row>& rows,
                                         const CancelFlag* cancel) {
  EvalSession session;
  session.columns = &columns;
  session.cancel = cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    session.row = rows[i];
    if (!filter_passes(DZ_TRY(eval_expr_with_session(where, EvalContext{session, nullptr})))) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

}  // namespace dz::sql
