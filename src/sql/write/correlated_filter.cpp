#include "sql/write/correlated_filter.hpp"

#include "absl/container/flat_hash_set.h"
#include "sql/access/access_path.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/join_hash_table.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/prepare_expr.hpp"
#include "sql/write/write_select.hpp"

namespace dz::sql {

namespace {

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

bool cancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

// Keeps the rows whose test answers true, in order; the cancel flag is read
// before rows 0, 256, 512, ... and after the last.
template <class Test>
Result<void, SqlError> keep_rows(std::vector<TargetRow>& rows, const CancelFlag* cancel, Test&& test) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0 && cancelled(cancel)) return fail(SqlError::interrupted());
    if (!DZ_TRY(test(rows[i].row))) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  if (cancelled(cancel)) return fail(SqlError::interrupted());
  return {};
}

bool is_literal_item(const SelectColumn& c) {
  return c.kind == SelectColumn::Kind::Expr && (*c.expr)->as<expr::Literal>() != nullptr;
}

// The subquery of an eligible EXISTS conjunct, with its keys and the rest of
// its WHERE; nothing when the conjunct does not qualify.
std::optional<LateralKeys> lookup_shape(const WriteContext& ctx, const Expr& conjunct, const SourceScope& scope) {
  const auto* exists = conjunct.as<expr::Exists>();
  if (exists == nullptr) return std::nullopt;
  const SelectStmt& s = *exists->subquery;
  if (s.from_subquery || s.from_args || s.from_json_table || !s.joins.empty() || !s.order_by.empty() || s.limit ||
      s.offset || !s.group_by.empty() || s.having || !s.where_clause) {
    return std::nullopt;
  }
  for (const SelectColumn& c : s.columns) {
    if (!is_literal_item(c)) return std::nullopt;
  }
  std::optional<std::string> volatile_call;
  find_volatile_call(**s.where_clause, volatile_call);
  if (volatile_call) return std::nullopt;
  const CteMap& ctes = statement_ctes(ctx);
  const std::string name = str_to_ascii_lowercase(s.from);
  if (s.from.empty() || ctes.get(name) || ctx.schema.table(name) == nullptr) return std::nullopt;
  return analyse_lateral_keys(s, ctx.schema, &ctes, scope, ctx.cancel);
}

// The distinct key tuples of the inner rows that pass the subquery's own
// conditions, read once through the write transaction.
struct ExistsLookup {
  std::vector<Row> tuples;
  std::vector<CorrelationKey> keys;  // inner positions renumbered into the tuples
  std::optional<JoinHashTable> table;
};

Result<ExistsLookup, SqlError> build_exists_lookup(const WriteContext& ctx, const SelectStmt& subquery,
                                                   const LateralKeys& shape) {
  if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
  SelectStmt inner;
  inner.from = subquery.from;
  inner.from_alias = subquery.from_alias;
  inner.columns.push_back(SelectColumn{});
  inner.where_clause = shape.rest.where_clause;
  SelectBody body;
  body.v = Box<SelectStmt>(std::move(inner));
  const QueryResult rows = DZ_TRY(select_in_write_txn(ctx, body, ctx.ctes));
  ExistsLookup out;
  absl::flat_hash_set<ExactKey, ExactKeyHash, ExactKeyEq> seen;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (i % 256 == 0 && cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    ExactKey tuple;
    for (const CorrelationKey& k : shape.keys) tuple.values.push_back(rows.rows[i][k.inner]);
    if (seen.insert(tuple).second) out.tuples.push_back(std::move(tuple.values));
  }
  std::vector<size_t> positions;
  for (size_t i = 0; i < shape.keys.size(); ++i) {
    CorrelationKey k = shape.keys[i];
    k.inner = i;
    out.keys.push_back(k);
    positions.push_back(i);
  }
  CancelCountdown countdown(ctx.cancel);
  out.table = DZ_TRY(JoinHashTable::build(out.tuples, positions, countdown));
  if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
  return out;
}

Result<std::optional<Expr>, SqlError> filter_by_lookups(const WriteContext& ctx, const Expr& prepared,
                                                        const SourceScope& scope, std::vector<TargetRow>& rows) {
  if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
  std::vector<Expr> residual;
  for (const Expr* conjunct : split_conjuncts(prepared)) {
    const auto* exists = conjunct->as<expr::Exists>();
    if (exists == nullptr) {
      residual.push_back(*conjunct);
      continue;
    }
    const std::optional<LateralKeys> shape = lookup_shape(ctx, *conjunct, scope);
    if (!shape) return fail(SqlError::plan("correlated EXISTS lost its lookup shape"));
    const ExistsLookup lookup = DZ_TRY(build_exists_lookup(ctx, *exists->subquery, *shape));
    std::vector<uint32_t> hits;
    DZ_CHECK(keep_rows(rows, ctx.cancel, [&](const Row& row) -> Result<bool, SqlError> {
      DZ_CHECK(matching_rows(*lookup.table, lookup.tuples, lookup.keys, row, hits));
      return hits.empty() == exists->negated;
    }));
  }
  if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
  if (residual.empty()) return std::optional<Expr>();
  Expr joined = std::move(residual[0]);
  for (size_t i = 1; i < residual.size(); ++i) {
    joined = Expr(expr::BinaryOp{Box<Expr>(std::move(joined)), BinaryOperator::And, Box<Expr>(std::move(residual[i]))});
  }
  return std::optional<Expr>(std::move(joined));
}

Result<void, SqlError> filter_per_row(const WriteContext& ctx, const Expr& prepared, const TableSchema& table,
                                      const SourceScope& scope, std::vector<TargetRow>& rows) {
  const CteMap& none = statement_ctes(ctx);
  const size_t width = table.columns.size();
  Expr planned = prepared;
  std::vector<SubqueryPlan> plans;
  DZ_CHECK(extract_correlated_subqueries(planned, plans, ctx.schema, &none, scope, width, ctx.cancel));
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, none));
  const SubqueryApplier applier(ctx.schema, &none, scope, width, plans, runner, ctx.cancel);
  EvalSession session = ctx.session();
  session.columns = &table.ensure_column_map();
  return keep_rows(rows, ctx.cancel, [&](const Row& row) -> Result<bool, SqlError> {
    session.row = row;
    return truth(DZ_TRY(eval_expr_with_session(planned, EvalContext{session, &applier})));
  });
}

// Runs the subqueries that do not read the target row once; leaves the
// others in place.
Result<Expr, SqlError> fold_uncorrelated(const WriteContext& ctx, const Expr& where, const SourceScope& scope) {
  const CteMap& none = statement_ctes(ctx);
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, none));
  const SubqueryCallback callback = [&](const SelectStmt& stmt) -> Result<std::optional<SubqueryResult>, SqlError> {
    Expr probe(expr::ScalarSubquery{Box<SelectStmt>(stmt)});
    if (DZ_TRY(bind_outer_row(ctx.schema, &none, probe, scope, std::nullopt, ctx.cancel))) {
      return std::optional<SubqueryResult>();
    }
    return std::optional<SubqueryResult>(DZ_TRY(runner(stmt)));
  };
  return prepare_expr(where, callback);
}

}  // namespace

bool subquery_lookup_eligible(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                              std::string_view written) {
  const SourceScope scope = target_scope(table, written);
  for (const Expr* conjunct : split_conjuncts(where)) {
    if (!expr_contains_subquery(*conjunct)) continue;
    if (!lookup_shape(ctx, *conjunct, scope)) return false;
  }
  return true;
}

Result<std::optional<Expr>, SqlError> filter_rows_by_subqueries(const WriteContext& ctx, const Expr& where,
                                                                const TableSchema& table, std::string_view written,
                                                                std::vector<TargetRow>& rows) {
  const SourceScope scope = target_scope(table, written);
  const Expr prepared = has_conditional_subquery(where) ? where : DZ_TRY(fold_uncorrelated(ctx, where, scope));
  if (subquery_lookup_eligible(ctx, prepared, table, written)) return filter_by_lookups(ctx, prepared, scope, rows);
  DZ_CHECK(filter_per_row(ctx, prepared, table, scope, rows));
  return std::optional<Expr>();
}

}  // namespace dz::sql
