#include "sql/select/plain_projection.hpp"

#include "sql/access/decode_plans.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/projected_row.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

bool only_projects(const SelectStmt& s) {
  return !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.joins.empty() && s.group_by.empty() &&
         !s.having && !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_plain_projection(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  if (!only_projects(stmt) || statement_aggregates(stmt) || statement_has_window_function(stmt)) return Out();
  const std::optional<RowDecodePlan> plan = build_row_decode_plan(stmt.columns, table);
  if (!plan) return Out();
  // The general road's checks and output names, so that a wrong name fails
  // also when the table is empty.
  DZ_CHECK(check_column_references(PipelineInput{table.columns, stmt, table.columns.size(), cancel}));
  QueryResult out;
  out.columns = DZ_TRY(project_rows(table.columns, stmt.columns, {}, cancel, nullptr)).columns;
  DZ_CHECK(check_cancel(cancel));
  ProjectedRowDecoder decoder(*plan, table, cancel);
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        out.rows.push_back(DZ_TRY(decoder.decode(key, value)));
        return true;
      }));
  DZ_CHECK(check_cancel(cancel));
  return Out(std::move(out));
}

}  // namespace dz::sql
