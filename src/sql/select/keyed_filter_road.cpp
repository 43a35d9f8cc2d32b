#include "sql/select/keyed_filter_road.hpp"

#include "sql/access/access_path.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/correlated_apply.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/join_form.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/key_order_read.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/select/tree_prefix_counts.hpp"

namespace dz::sql {

struct KeyedFilterPlan {
  std::string table_name;  // folded
  SelectStmt read;         // every column of the table
  std::optional<Expr> read_filter;  // the conjuncts the read tests
  std::optional<Expr> plain;        // the other conjuncts without subqueries
  std::vector<KeyedExists> keyed_exists;
  SelectStmt rest;  // what the pipeline finishes: no WHERE left
  std::vector<ColumnDef> columns;  // of the rows, as the FROM list names them
  SourceScope scope;
};

namespace {

bool holds_subquery(const SelectStmt& s) {
  for (const SelectColumn& c : s.columns) {
    if (c.expr && expr_contains_subquery(**c.expr)) return true;
  }
  for (const Expr& g : s.group_by) {
    if (expr_contains_subquery(g)) return true;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_contains_subquery(*o.expr)) return true;
  }
  return s.having && expr_contains_subquery(**s.having);
}

}  // namespace

std::shared_ptr<const KeyedFilterPlan> plan_keyed_filter(const Schema& schema, const CteMap& ctes,
                                                         const SelectStmt& stmt, const CancelFlag* cancel) {
  if (stmt.from.empty() || !stmt.joins.empty() || stmt.from_subquery || stmt.from_args || stmt.from_json_table ||
      !stmt.where_clause || has_computed_constant(**stmt.where_clause) ||
      !select_road_switches().keyed_subqueries.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const std::string table_name = fold_name(stmt.from);
  if (ctes.get(table_name) || schema.views.contains(table_name)) return nullptr;
  const TableSchema* table = schema.lookup_table(table_name);
  if (table == nullptr || table != schema.table(table_name)) return nullptr;
  const TableSchema* const tables[] = {table};
  if (planned_join_form(stmt, tables)) return nullptr;

  const std::string qualifier = stmt.from_alias.value_or(stmt.from);
  std::vector<ColumnDef> combined;
  append_source_columns(combined, qualifier, *table);
  auto [tested, untested] = split_driving_conjuncts(stmt, combined, combined.size());
  auto plan = std::make_shared<KeyedFilterPlan>();
  plan->read_filter = conjoin(std::move(tested));
  for (const ColumnDef& c : table->columns) plan->columns.push_back(plain_copy(c));
  plan->scope.add(qualifier, plan->columns);
  // The read tests none: every conjunct is left to the steps after it.
  if (!plan->read_filter) {
    untested.clear();
    for (const Expr* c : split_conjuncts(**stmt.where_clause)) untested.push_back(*c);
  }
  std::vector<Expr> plain;
  for (const Expr& part : untested) {
    if (!expr_contains_subquery(part)) {
      plain.push_back(part);
      continue;
    }
    std::optional<KeyedExists> exists = plan_keyed_exists(part, schema, &ctes, plan->scope, cancel);
    if (!exists || exists->split.checked) return nullptr;
    plan->keyed_exists.push_back(std::move(*exists));
  }
  if (plan->keyed_exists.empty() || holds_subquery(stmt)) return nullptr;
  plan->plain = conjoin(std::move(plain));
  plan->table_name = table_name;
  plan->read.from = stmt.from;
  plan->read.columns.push_back(SelectColumn{});
  plan->rest = residual_statement(stmt, qualifier);
  plan->rest.where_clause.reset();
  return plan;
}

Result<std::optional<QueryResult>, SqlError> run_keyed_filter(const SelectContext<txn::ReadTxn>& ctx,
                                                              const KeyedFilterPlan& plan) {
  using Out = std::optional<QueryResult>;
  const TableSchema* table = ctx.schema.table(plan.table_name);
  if (table == nullptr) return Out();
  // A plan kept from another run whose computed operands fail under this
  // run's parameters is made again by the general road, which tests those
  // conditions as the per-row query does.
  for (const KeyedExists& exists : plan.keyed_exists) {
    if (computed_operand_fails(exists.split)) return Out();
  }
  DZ_CHECK(check_cancel(ctx.cancel));
  std::vector<Row> rows;
  if (plan.read_filter) {
    rows = DZ_TRY(read_filtered_in_key_order(ctx.txn, *table, plan.read, *plan.read_filter, ctx.cancel));
  } else {
    rows = DZ_TRY(execute_access_path_rows(ctx.txn, *table, plan.read, std::nullopt, ctx.cancel)).rows;
  }
  const SubqueryRunner runner = make_subquery_runner(ctx);
  const CorrelatedInput in{ctx.schema, &ctx.ctes, plan.scope, plan.columns, ctx.cancel, runner,
                           tree_entry_count_of(ctx.txn), tree_prefix_counts_of(ctx.txn)};
  DZ_CHECK(filter_correlated_rows(in, plan.plain, plan.keyed_exists, rows));
  const PipelineInput pin{plan.columns, plan.rest, plan.columns.size(), ctx.cancel, nullptr, false};
  return Out(DZ_TRY(run_select_pipeline(std::move(rows), pin)));
}

}  // namespace dz::sql
