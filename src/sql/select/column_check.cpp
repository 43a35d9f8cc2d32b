// The name check that runs before any row: evaluation would report a wrong
// column only when a row reaches it, so an empty source would hide it.
#include <optional>

#include "sql/eval/session.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/projection.hpp"

namespace dz::sql {

namespace {

// Inside a row-level trigger's body NEW.c and OLD.c name the firing row's
// columns before any source's, as evaluation reads them: their resolution
// there, or nothing when the name is not one of these.
std::optional<Result<size_t, SqlError>> trigger_row_reference(std::string_view table, std::string_view column) {
  if (table != "new" && table != "old") return std::nullopt;
  const std::optional<TriggerRowImages>& images = trigger_rows_slot();
  if (!images) return std::nullopt;
  const ColumnMap map(table == "new" ? std::span<const ColumnSpec>(images->new_columns)
                                     : std::span<const ColumnSpec>(images->old_columns));
  return map.resolve(column);
}

// Resolves every column reference below `e` in `first`, and where that
// finds no such column, in `fallback` when given.
Result<void, SqlError> resolve_references(const Expr& root, const ColumnMap& first, const ColumnMap* fallback) {
  std::optional<SqlError> error;
  auto check = [&](auto resolve) {
    auto r = resolve(first);
    if (r) return WalkStep::Skip;
    if (fallback != nullptr && r.error().is(SqlError::Kind::ColumnNotFound) && resolve(*fallback)) return WalkStep::Skip;
    error = std::move(r).error();
    return WalkStep::Stop;
  };
  walk_operands(root, [&](const Expr& e) {
    if (const auto* col = e.as<expr::Column>()) {
      const std::string name = str_to_ascii_lowercase(col->name);
      return check([&](const ColumnMap& m) { return m.resolve(name); });
    }
    if (const auto* q = e.as<expr::QualifiedColumn>()) {
      const std::string table = str_to_ascii_lowercase(q->table), column = str_to_ascii_lowercase(q->column);
      if (auto found = trigger_row_reference(table, column)) {
        if (*found) return WalkStep::Skip;
        error = std::move(*found).error();
        return WalkStep::Stop;
      }
      return check([&](const ColumnMap& m) { return m.resolve_qualified(table, column); });
    }
    return WalkStep::Descend;
  });
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

Result<void, SqlError> check_column_references(const PipelineInput& in) {
  const SelectStmt& s = in.stmt;
  std::optional<ColumnMap> built;
  const ColumnMap& source = in.source_map != nullptr ? *in.source_map : built.emplace(column_map_of(in.source_columns));
  // The output names matter only to the clauses that may name an output.
  bool names_outputs = !s.group_by.empty() || s.having;
  for (const OrderByItem& item : s.order_by) names_outputs = names_outputs || item.output_name || item.output_ordinal;
  ColumnMap output;
  if (names_outputs) {
    output = column_map_of(DZ_TRY(derive_output_columns(s.columns, in.source_columns)));
  } else {
    DZ_CHECK(check_output_count(s.columns, in.source_columns.size()));
  }
  for (const SelectColumn& item : s.columns) {
    if (item.kind == SelectColumn::Kind::Expr) DZ_CHECK(resolve_references(**item.expr, source, nullptr));
  }
  if (s.where_clause) DZ_CHECK(resolve_references(**s.where_clause, source, nullptr));
  const std::vector<Expr> group_by = DZ_TRY(resolve_group_by_positions(s.group_by, s.columns, source));
  for (const Expr& g : group_by) DZ_CHECK(resolve_references(g, source, &output));
  if (s.having) DZ_CHECK(resolve_references(**s.having, source, &output));
  for (const OrderByItem& item : s.order_by) {
    if (item.output_name || item.output_ordinal) {
      DZ_CHECK(resolve_order_by_position(item, output));
    } else {
      DZ_CHECK(resolve_references(*item.expr, source, nullptr));
    }
  }
  if (statement_aggregates(s) && !statement_has_window_function(s)) {
    for (const SelectColumn& item : s.columns) {
      if (item.kind != SelectColumn::Kind::Expr) return fail(SqlError::unsupported("SELECT * with GROUP BY"));
    }
  }
  return {};
}

}  // namespace dz::sql
