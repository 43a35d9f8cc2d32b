#include "sql/compiled/compiled_scan.hpp"

#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

// The rows through the SELECT list (and the WHERE when the road has not
// applied it), exactly as the general pipeline finishes a single table.
Result<QueryResult, SqlError> finish(const CompiledScanPlan& plan, const SelectStmt& stmt, std::vector<Row> rows,
                                     bool where_applied, const CancelFlag* cancel) {
  const TableSchema& table = plan.simple.table;
  const PipelineInput in{table.columns, stmt, table.columns.size(), cancel, nullptr, where_applied};
  return run_select_pipeline(std::move(rows), in);
}

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// An index path whose entries hold every column the query reads: rows as
// wide as the table are built from the entries alone (key parts no column
// needs are skipped undecoded), never visiting the table. The WHERE is left
// to the caller.
Result<std::vector<Row>, SqlError> covering_index_scan(txn::ReadTxn& snapshot, const TableSchema& table,
                                                       const path::IndexScan& p,
                                                       std::span<const std::pair<size_t, size_t>> covered) {
  const IndexDef* index = table.find_index(p.index_name);
  if (index == nullptr) return fail(SqlError::index_not_found(p.index_name));
  const size_t key_parts = index->keys.size();
  // Per index key part, the table column that takes its value, if any.
  std::vector<std::optional<size_t>> column_of_part(key_parts);
  for (const auto& [column, part] : covered) column_of_part[part] = column;
  const size_t pk_parts = table.primary_key.size();
  ReadScanSource source(snapshot);
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(p.tree_name));
  const std::optional<std::vector<uint8_t>> bounded = encode_scan_bounds(p.eq_prefix_key, p.bounds);
  const std::vector<uint8_t>& start = bounded ? *bounded : p.eq_prefix_key;
  std::vector<Row> rows;
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(
      source, tree.root_page, start, counted, false, true, [](std::span<const uint8_t>) { return false; },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (!starts_with(key, p.eq_prefix_key)) return false;
        switch (DZ_TRY(scan_row_in_range(key, p.eq_count, p.bounds, key_parts))) {
          case ScanRangePosition::Above: return false;
          case ScanRangePosition::Below: return true;
          case ScanRangePosition::Inside: break;
        }
        Row row(table.columns.size());
        size_t pos = 0;
        for (size_t part = 0; part < key_parts; ++part) {
          const auto rest = key.subspan(pos);
          if (column_of_part[part]) {
            KeyDecoded<Value> d = DZ_TRY(decode_key_value(rest));
            row[*column_of_part[part]] = std::move(d.value);
            pos += d.used;
          } else {
            pos += DZ_TRY(skip_key_value(rest));
          }
        }
        // A unique entry keeps the primary key in its value; any other
        // entry after its key parts.
        std::span<const uint8_t> pk_bytes = p.unique && !value.empty() ? value : key.subspan(pos);
        std::vector<Value> pk = DZ_TRY(decode_key(pk_bytes, pk_parts));
        for (size_t k = 0; k < pk_parts; ++k) row[table.primary_key[k]] = std::move(pk[k]);
        rows.push_back(std::move(row));
        return true;
      }));
  return rows;
}

}  // namespace

CompiledScanPlan make_compiled_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt) {
  // Built now, so that runs on several threads only read it.
  (void)simple.table.ensure_column_map();
  CompiledScanPlan plan{std::move(simple), std::nullopt, std::nullopt};
  if (!plan.simple.key_template) return plan;
  std::vector<KeyOperand> operands;
  for (const KeySlot& slot : *plan.simple.key_template) operands.push_back(KeyOperand{slot.source});
  plan.key_operands = std::move(operands);
  // The key form's WHERE names key columns only; a list of bare column
  // names then needs no evaluation. Its names are the general projection's.
  for (const SelectColumn& item : stmt.columns) {
    const bool plain = item.kind == SelectColumn::Kind::AllColumns ||
                       (item.kind == SelectColumn::Kind::Expr && (*item.expr)->as<expr::Column>() != nullptr);
    if (!plain) return plan;
  }
  const TableSchema& table = plan.simple.table;
  std::vector<size_t> positions;
  if (const auto* list = std::get_if<decode::ColumnList>(&plan.simple.row_plan)) {
    positions = list->positions;
  } else if (std::holds_alternative<decode::WholeRow>(plan.simple.row_plan)) {
    for (size_t i = 0; i < table.columns.size(); ++i) positions.push_back(i);
  } else {
    return plan;
  }
  auto named = project_rows(table.columns, stmt.columns, {}, nullptr, nullptr);
  if (!named || named->columns.size() != positions.size()) return plan;
  plan.direct = DirectProjection{std::move(positions), std::move(named->columns)};
  return plan;
}

Result<QueryResult, SqlError> execute_compiled_scan(const CompiledScanPlan& plan, const SelectStmt& stmt,
                                                    txn::ReadTxn& snapshot) {
  const SimpleSelectPlan& simple = plan.simple;
  const TableSchema& table = simple.table;
  const CancelFlag* cancel = snapshot.cancel_token().empty() ? nullptr : &snapshot.cancel_token();
  const Expr* where = &simple.where_expr;
  std::optional<PlannedDecode> planned;
  if (simple.decode) planned = PlannedDecode{&*simple.decode, &table.ensure_column_map(), where};
  const PlannedDecode* planned_ptr = planned ? &*planned : nullptr;

  if (plan.key_operands) {
    auto key = DZ_TRY(encode_compiled_key(*plan.key_operands, table));
    if (key) {
      count(compiled_counters().key_lookups);
      ReadScanSource source(snapshot);
      auto value = source.get(simple.table_name, *key);
      if (!value) return fail(SqlError(std::move(value).error()));
      std::vector<Row> rows;
      if (*value) {
        std::optional<Row> row = DZ_TRY(scan_entry_passes_filter(table, *key, **value, where, planned_ptr, cancel));
        if (row) rows.push_back(std::move(*row));
      }
      if (!plan.direct) return finish(plan, stmt, std::move(rows), true, cancel);
      DZ_CHECK(check_cancel(cancel));
      QueryResult out{plan.direct->names, {}};
      for (Row& row : rows) {
        Row projected;
        projected.reserve(plan.direct->positions.size());
        for (size_t p : plan.direct->positions) projected.push_back(row[p]);
        out.rows.push_back(std::move(projected));
      }
      return out;
    }
    // No key in the column's type: every row is tested by the WHERE.
    const AccessPath full = path::FullScan{};
    AccessRows read = DZ_TRY(execute_access_path(snapshot, table, where, std::nullopt, full, planned_ptr));
    return finish(plan, stmt, std::move(read.rows), read.where_applied, cancel);
  }

  count(compiled_counters().planned_scans);
  const AccessPath path = plan_access_path(table, where, true);
  if (const auto* index_path = std::get_if<path::IndexScan>(&path)) {
    if (auto covered = covering_index_columns(table, path, simple.needed_columns)) {
      count(compiled_counters().covering_scans);
      std::vector<Row> rows = DZ_TRY(covering_index_scan(snapshot, table, *index_path, *covered));
      return finish(plan, stmt, std::move(rows), false, cancel);
    }
  }
  AccessRows read = DZ_TRY(execute_access_path(snapshot, table, where, std::nullopt, path, planned_ptr));
  return finish(plan, stmt, std::move(read.rows), read.where_applied, cancel);
}

}  // namespace dz::sql
