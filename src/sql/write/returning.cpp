#include "sql/write/returning.hpp"

#include "base/cancel_flag.hpp"
#include "sql/parser/output_name.hpp"

namespace dz::sql {

Result<ExecutionResult, SqlError> build_returning_result(const TableSchema& table,
                                                         std::span<const SelectColumn> items,
                                                         std::span<const ReturningPair> pairs,
                                                         const EvalSession& base) {
  QueryResult out;
  for (const SelectColumn& item : items) {
    if (item.kind == SelectColumn::Kind::Expr) {
      out.columns.push_back(item.alias ? *item.alias : expr_output_name(**item.expr));
      continue;
    }
    for (const ColumnDef& c : table.columns) out.columns.push_back(c.name);
  }
  const ColumnMap& columns = table.ensure_column_map();
  EvalSession session = base;
  session.columns = &columns;
  session.trigger_columns = &columns;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  out.rows.reserve(pairs.size());
  for (const ReturningPair& pair : pairs) {
    if (session.cancel != nullptr && session.cancel->is_cancelled()) return fail(SqlError::interrupted());
    const Row& current = pair.new_row ? *pair.new_row : pair.old_row;
    session.row = current;
    session.old_row = std::span<const Value>(pair.old_row);
    session.new_row = pair.new_row ? std::optional<std::span<const Value>>(*pair.new_row) : std::nullopt;
    Row row;
    row.reserve(out.columns.size());
    for (const SelectColumn& item : items) {
      switch (item.kind) {
        case SelectColumn::Kind::AllColumns: row.insert(row.end(), current.begin(), current.end()); break;
        case SelectColumn::Kind::AllFromOld: row.insert(row.end(), pair.old_row.begin(), pair.old_row.end()); break;
        case SelectColumn::Kind::AllFromNew:
          if (pair.new_row) {
            row.insert(row.end(), pair.new_row->begin(), pair.new_row->end());
          } else {
            row.resize(row.size() + table.columns.size());
          }
          break;
        case SelectColumn::Kind::Expr:
          row.push_back(DZ_TRY(eval_expr_with_session(**item.expr, EvalContext{session})));
          break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  return ExecutionResult(std::move(out));
}

}  // namespace dz::sql
