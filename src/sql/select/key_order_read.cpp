#include "sql/select/key_order_read.hpp"

#include <algorithm>
#include <type_traits>

#include "sql/access/access_path.hpp"
#include "sql/access/covering_index_scan.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/select/index_count.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/table_rows.hpp"

namespace dz::sql {

namespace {

bool single_integer_key(const TableSchema& t) {
  return t.primary_key.size() == 1 && t.columns[t.primary_key[0]].data_type.is(ValueKind::Integer);
}

bool key_ordered(const AccessPath& path) {
  return std::holds_alternative<path::FullScan>(path) || std::holds_alternative<path::PkLookup>(path) ||
         std::holds_alternative<path::PkPrefix>(path) || std::holds_alternative<path::PkRange>(path) ||
         std::holds_alternative<path::PkList>(path) || std::holds_alternative<path::KeyList>(path);
}

// The rows of `read`'s columns that `filter` selects, through `path`,
// planned for `filter` by the caller as `execute_access_path_rows` would
// plan it: the path is planned once. Whole rows decode through `whole`
// when given. The statement is copied with the
// filter only for a table whose rows decode through extractors (dropped
// columns, DEFAULTs), the one case whose decode plan reads the WHERE.
template <class Txn>
Result<TableRows, SqlError> rows_through_path(Txn& txn, const TableSchema& table, const SelectStmt& read,
                                              const Expr& filter, const AccessPath& path, const RowTemplate* whole,
                                              const CancelFlag* cancel) {
  DZ_CHECK(check_cancel(cancel));
  std::conditional_t<std::is_same_v<Txn, txn::ReadTxn>, ReadScanSource, WriteScanSource> source(txn);
  std::optional<IndexDecodePlan> plan = DZ_TRY(build_index_decode_plan(table, read, cancel));
  if (plan) {
    SelectStmt stmt = read;
    stmt.where_clause = Box<Expr>(filter);
    plan = DZ_TRY(build_index_decode_plan(table, stmt, cancel));
  }
  std::optional<PlannedDecode> planned;
  if (plan) {
    planned = PlannedDecode{&*plan, &table.ensure_column_map(), &filter};
  } else if (whole != nullptr) {
    planned = PlannedDecode{nullptr, &table.ensure_column_map(), &filter, whole};
  }
  AccessRows rows = DZ_TRY(execute_access_path(source, table, &filter, std::nullopt, path, planned ? &*planned : nullptr));
  return TableRows{std::move(rows.rows), rows.where_applied};
}

// The table's columns that `read` names or `filter` tests; none when the
// read takes every column.
std::optional<std::vector<size_t>> needed_columns(const TableSchema& table, const SelectStmt& read,
                                                  const Expr& filter) {
  std::vector<size_t> needed;
  for (const SelectColumn& c : read.columns) {
    if (c.kind != SelectColumn::Kind::Expr) return std::nullopt;
    collect_column_refs(**c.expr, table.columns, needed);
  }
  collect_column_refs(filter, table.columns, needed);
  sort_unique_positions(needed);
  return needed;
}

// Table-wide rows (the columns not needed NULL) from the entries of an
// index that holds every column the read needs, the table itself never
// read; none when the index does not. The rows pass `filter`.
template <class Source>
Result<std::optional<std::vector<Row>>, SqlError> covered_rows(Source& source, const TableSchema& table,
                                                               const SelectStmt& read, const Expr& filter,
                                                               const AccessPath& path, const CancelFlag* cancel) {
  using Out = std::optional<std::vector<Row>>;
  const std::optional<std::vector<size_t>> needed = needed_columns(table, read, filter);
  if (!needed) return Out();
  const auto covered = covering_index_columns(table, path, *needed);
  if (!covered) return Out();
  std::vector<Row> rows = DZ_TRY(covering_index_table_rows(source, table, std::get<path::IndexScan>(path), *covered));
  if (!index_scan_covers_where(table, filter, path)) {
    DZ_CHECK(keep_rows_passing(filter, column_map_of(table.columns), rows, cancel));
  }
  return Out(std::move(rows));
}

template <class Txn>
Result<std::vector<Row>, SqlError> read_in_key_order(Txn& txn, const TableSchema& table, const SelectStmt& read,
                                                     const Expr& filter, const AccessPath& path,
                                                     const RowTemplate* whole, const CancelFlag* cancel) {
  const bool by_index = std::holds_alternative<path::IndexScan>(path) && single_integer_key(table);
  std::optional<SelectStmt> widened;
  if (by_index) widened = read_with_key(table, read);
  const SelectStmt& columns = widened ? *widened : read;
  TableRows found;
  std::optional<std::vector<Row>> covered;
  if (by_index) {
    DZ_CHECK(check_cancel(cancel));
    std::conditional_t<std::is_same_v<Txn, txn::ReadTxn>, ReadScanSource, WriteScanSource> source(txn);
    covered = DZ_TRY(covered_rows(source, table, columns, filter, path, cancel));
  }
  if (covered) {
    found = TableRows{std::move(*covered), true};
  } else if (key_ordered(path) || by_index) {
    found = DZ_TRY(rows_through_path(txn, table, columns, filter, path, whole, cancel));
  } else {
    SelectStmt whole = columns;
    whole.where_clause.reset();
    found = DZ_TRY(execute_access_path_rows(txn, table, whole, std::nullopt, cancel));
  }
  if (!found.where_applied) DZ_CHECK(keep_rows_passing(filter, column_map_of(table.columns), found.rows, cancel));
  if (by_index) {
    const size_t at = table.primary_key[0];
    std::sort(found.rows.begin(), found.rows.end(),
              [at](const Row& a, const Row& b) { return a[at].as_integer() < b[at].as_integer(); });
  }
  return std::move(found.rows);
}

}  // namespace

SelectStmt read_with_key(const TableSchema& table, const SelectStmt& read) {
  SelectStmt out = read;
  const ColumnDef& key = table.columns[table.primary_key[0]];
  bool listed = false;
  for (const SelectColumn& c : out.columns) {
    if (c.kind != SelectColumn::Kind::Expr) return out;  // every column is read
    const auto* named = (*c.expr)->as<expr::Column>();
    listed = listed || (named != nullptr && named->name == key.name);
  }
  if (!listed) {
    out.columns.push_back(
        SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(Expr(expr::Column{key.name})), std::nullopt});
  }
  return out;
}

Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::ReadTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const CancelFlag* cancel) {
  return read_in_key_order(txn, table, read, filter, plan_access_path(table, &filter, true), nullptr, cancel);
}

Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::WriteTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const CancelFlag* cancel) {
  // The write transaction's reads never take an inverted index.
  return read_in_key_order(txn, table, read, filter, plan_access_path(table, &filter, false), nullptr, cancel);
}

Result<std::vector<Row>, SqlError> read_filtered_in_key_order(txn::ReadTxn& txn, const TableSchema& table,
                                                              const SelectStmt& read, const Expr& filter,
                                                              const AccessPath& path, const RowTemplate& whole,
                                                              const CancelFlag* cancel) {
  return read_in_key_order(txn, table, read, filter, path, &whole, cancel);
}

}  // namespace dz::sql
