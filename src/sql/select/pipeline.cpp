#include "sql/select/pipeline.hpp"

#include <fmt/format.h>

#include "sql/access/decode_plans.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/order_by_output_keys.hpp"
#include "sql/select/order_by_sort.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/projection.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/window_stage.hpp"

namespace dz::sql {

namespace {

Result<void, SqlError> filter_where(std::vector<Row>& rows, const PipelineInput& in) {
  std::optional<ColumnMap> built;
  const ColumnMap& map = in.source_map != nullptr ? *in.source_map : built.emplace(column_map_of(in.source_columns));
  EvalSession session;
  session.columns = &map;
  session.cancel = in.cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::vector<uint8_t> keep(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    session.row = rows[i];
    keep[i] = filter_passes(DZ_TRY(eval_expr_with_session(**in.stmt.where_clause, EvalContext{session, in.subquery_apply})));
  }
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return check_cancel(in.cancel);
}

Result<QueryResult, SqlError> distinct_route(std::vector<Row> rows, const PipelineInput& in) {
  const SelectStmt& s = in.stmt;
  const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(s.columns, in.source_columns));
  std::vector<Row> keys;
  if (!s.order_by.empty()) {
    keys = DZ_TRY(compute_order_by_keys(rows, s.order_by, in.source_columns, in.cancel, in.subquery_apply));
  }
  QueryResult projected =
      DZ_TRY(project_rows(in.source_columns, s.columns, std::move(rows), in.cancel, in.subquery_apply, in.source_map));
  if (!s.order_by.empty()) {
    DZ_CHECK(fill_output_order_by_keys(keys, projected.rows, s.order_by, outputs, in.cancel));
  }
  DZ_CHECK(check_cancel(in.cancel));
  std::vector<Row>& out = projected.rows;
  RowKeySet seen = RowKeySet::with_collations(projection_collations(s.columns, in.source_columns),
                                              std::min<size_t>(out.size(), 1024));
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(in.cancel));
    if (!seen.insert_row(out[i])) continue;
    if (kept != i) {
      out[kept] = std::move(out[i]);
      if (!keys.empty()) keys[kept] = std::move(keys[i]);
    }
    ++kept;
  }
  out.resize(kept);
  if (!keys.empty()) keys.resize(kept);
  DZ_CHECK(check_cancel(in.cancel));
  if (!s.order_by.empty()) {
    const auto collations = DZ_TRY(order_by_output_collations(s.order_by, in.source_columns, outputs));
    DZ_CHECK(sort_rows_by_key_vectors(out, keys, s.order_by, collations, in.cancel));
  }
  DZ_CHECK(offset_then_limit(out, s.limit, s.offset, in.cancel));
  DZ_CHECK(check_cancel(in.cancel));
  return projected;
}

// k = LIMIT + OFFSET, both clamped at 0: the rows an ORDER BY must place.
Result<size_t, SqlError> rows_to_place(const SelectStmt& s) {
  const int64_t limit = DZ_TRY(eval_const_integer(**s.limit));
  const int64_t offset = s.offset ? DZ_TRY(eval_const_integer(**s.offset)) : 0;
  const uint64_t l = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  const uint64_t o = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  const uint64_t k = l + o < l ? UINT64_MAX : l + o;
  return static_cast<size_t>(k);
}

Result<QueryResult, SqlError> plain_route(std::vector<Row> rows, const PipelineInput& in) {
  const SelectStmt& s = in.stmt;
  DZ_CHECK(check_cancel(in.cancel));
  if (!s.order_by.empty() && !in.ordered) {
    bool names_output = false;
    for (const OrderByItem& item : s.order_by) names_output = names_output || order_item_names_output(item);
    if (!names_output) {
      if (!s.limit) {
        DZ_CHECK(sort_rows_for_order_by(rows, s.order_by, in.source_columns, in.cancel, in.subquery_apply));
      } else {
        const size_t k = DZ_TRY(rows_to_place(s));
        if (k == 0) {
          rows.clear();
        } else if (k >= rows.size()) {
          DZ_CHECK(sort_rows_for_order_by(rows, s.order_by, in.source_columns, in.cancel, in.subquery_apply));
        } else {
          DZ_CHECK(top_k_rows_for_order_by(rows, s.order_by, in.source_columns, k, in.cancel, in.subquery_apply));
          rows.resize(k);
        }
      }
    } else {
      const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(s.columns, in.source_columns));
      std::vector<Row> keys =
          DZ_TRY(compute_order_by_keys(rows, s.order_by, in.source_columns, in.cancel, in.subquery_apply));
      QueryResult projected =
          DZ_TRY(project_rows(in.source_columns, s.columns, std::move(rows), in.cancel, in.subquery_apply, in.source_map));
      DZ_CHECK(fill_output_order_by_keys(keys, projected.rows, s.order_by, outputs, in.cancel));
      const auto collations = DZ_TRY(order_by_output_collations(s.order_by, in.source_columns, outputs));
      std::vector<Row>& out = projected.rows;
      if (!s.limit) {
        DZ_CHECK(sort_rows_by_key_vectors(out, keys, s.order_by, collations, in.cancel));
      } else {
        const size_t k = DZ_TRY(rows_to_place(s));
        if (k == 0) {
          out.clear();
        } else if (k >= out.size()) {
          DZ_CHECK(sort_rows_by_key_vectors(out, keys, s.order_by, collations, in.cancel));
        } else {
          DZ_CHECK(top_k_rows_by_key_vectors(out, keys, s.order_by, collations, k, in.cancel));
          out.resize(k);
        }
      }
      DZ_CHECK(offset_then_limit(out, s.limit, s.offset, in.cancel));
      DZ_CHECK(check_cancel(in.cancel));
      return projected;
    }
  }
  DZ_CHECK(offset_then_limit(rows, s.limit, s.offset, in.cancel, in.offset_passed));
  QueryResult projected =
      DZ_TRY(project_rows(in.source_columns, s.columns, std::move(rows), in.cancel, in.subquery_apply, in.source_map));
  DZ_CHECK(check_cancel(in.cancel));
  return projected;
}

}  // namespace

bool filter_passes(const Value& v) {
  if (v.is_null()) return false;
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return true;
}

Result<void, SqlError> offset_then_limit(std::vector<Row>& rows, const std::optional<Box<Expr>>& limit,
                                         const std::optional<Box<Expr>>& offset, const CancelFlag* cancel,
                                         uint64_t passed) {
  if (offset) {
    const int64_t n = DZ_TRY(eval_const_integer(**offset));
    const uint64_t asked = n > 0 ? static_cast<uint64_t>(n) : 0;
    const size_t skip = asked > passed ? static_cast<size_t>(asked - passed) : 0;
    if (skip >= rows.size()) {
      rows.clear();
    } else if (skip > 0) {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
    }
  }
  if (limit) {
    const int64_t n = DZ_TRY(eval_const_integer(**limit));
    const size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
    if (keep < rows.size()) rows.resize(keep);
  }
  return check_cancel(cancel);
}

std::vector<Collation> projection_collations(std::span<const SelectColumn> items, std::span<const ColumnDef> source) {
  const ColumnMap map = column_map_of(source);
  std::vector<Collation> out;
  for (const SelectColumn& item : items) {
    if (item.kind != SelectColumn::Kind::Expr) {
      for (const ColumnDef& c : source) out.push_back(c.collation);
      continue;
    }
    out.push_back(expr_item_collation(**item.expr, map));
  }
  return out;
}

bool statement_has_window_function(const SelectStmt& stmt) {
  for (const SelectColumn& item : stmt.columns) {
    if (item.kind == SelectColumn::Kind::Expr && expr_has_window_call(**item.expr)) return true;
  }
  return false;
}

bool statement_aggregates(const SelectStmt& stmt) {
  if (!stmt.group_by.empty() || stmt.having) return true;
  for (const SelectColumn& item : stmt.columns) {
    if (item.kind == SelectColumn::Kind::Expr && expr_contains_aggregate(**item.expr, false)) return true;
  }
  for (const OrderByItem& item : stmt.order_by) {
    if (expr_contains_aggregate(*item.expr, false)) return true;
  }
  return false;
}

Result<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& in) {
  const SelectStmt& s = in.stmt;
  DZ_CHECK(check_cancel(in.cancel));
  bool has_ordinal = false;
  for (const OrderByItem& item : s.order_by) has_ordinal = has_ordinal || item.output_ordinal.has_value();
  if (has_ordinal) {
    const std::vector<ColumnDef> outputs = DZ_TRY(derive_output_columns(s.columns, in.source_columns));
    for (const OrderByItem& item : s.order_by) {
      if (item.output_ordinal && *item.output_ordinal >= outputs.size()) {
        return fail(SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", *item.output_ordinal + 1)));
      }
    }
  }
  if (!in.references_checked) DZ_CHECK(check_column_references(in));
  if (!in.where_applied && s.where_clause) DZ_CHECK(filter_where(rows, in));
  DZ_CHECK(check_cancel(in.cancel));
  if (statement_has_window_function(s)) return route_to_window_stage(std::move(rows), in);
  if (statement_aggregates(s)) return execute_aggregate_select(rows, in);
  if (s.distinct) return distinct_route(std::move(rows), in);
  return plain_route(std::move(rows), in);
}

}  // namespace dz::sql
