#include "sql/select/plain_projection.hpp"

#include <algorithm>

#include "sql/access/decode_plans.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

bool only_projects(const SelectStmt& s) {
  return !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.joins.empty() && s.group_by.empty() &&
         !s.having && !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

// The output positions of a plain column list, or nothing for computed items.
std::optional<std::vector<size_t>> projected_positions(const RowDecodePlan& plan, const TableSchema& table) {
  if (std::holds_alternative<decode::WholeRow>(plan)) {
    std::vector<size_t> all(table.columns.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  if (const auto* list = std::get_if<decode::ColumnList>(&plan)) return list->positions;
  return std::nullopt;
}

}  // namespace

Result<std::optional<QueryResult>, SqlError> execute_plain_projection(ScanSource& source, const SelectStmt& stmt,
                                                                      const TableSchema& table,
                                                                      const CancelFlag* cancel) {
  using Out = std::optional<QueryResult>;
  if (!only_projects(stmt)) return Out();
  const std::optional<RowDecodePlan> plan = build_row_decode_plan(stmt.columns, table);
  if (!plan) return Out();
  const std::optional<std::vector<size_t>> positions = projected_positions(*plan, table);
  if (!positions) return Out();
  std::vector<size_t> wanted = *positions;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const PreparedIndex decoder = PreparedIndex::make(table, wanted);
  DZ_CHECK(check_cancel(cancel));
  QueryResult out;
  out.columns = projection_column_names(stmt.columns, table.columns);
  EvalSession session;
  session.cancel = cancel;
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        Row wide = DZ_TRY(decode_row_with_plan(decoder, key, value, &session));
        Row row;
        row.reserve(positions->size());
        for (size_t p : *positions) row.push_back(wide[p]);
        out.rows.push_back(std::move(row));
        return true;
      }));
  DZ_CHECK(check_cancel(cancel));
  return Out(std::move(out));
}

}  // namespace dz::sql
