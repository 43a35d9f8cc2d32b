// Subqueries in the FROM list (not LATERAL): each runs once, against the
// caller's named results, and is registered under a generated name that the
// rewritten statement reads like a WITH item.
#include <fmt/format.h>

#include "sql/select/output_columns.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_pushdown.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

std::string generated_source_name(size_t position) { return fmt::format("__vantrel_from_{}", position); }

template <class Txn>
Result<SharedRowsRef, SqlError> run_derived(const SelectContext<Txn>& ctx, const SelectQuery& query) {
  ExecutionResult executed = DZ_TRY(execute_query(ctx, query));
  if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
  QueryResult result = std::move(executed).take_query();
  std::vector<Collation> collations = query_column_flags(ctx.schema, ctx.ctes, query, result.columns.size());
  return make_shared_rows(std::move(result.columns), std::move(result.rows), std::move(collations));
}

}  // namespace

template <class Txn>
Result<RewrittenSelect, SqlError> materialize_derived_table(const SelectContext<Txn>& ctx, const SelectStmt& stmt) {
  RewrittenSelect out{stmt, ctx.ctes};
  if (out.stmt.from_subquery) {
    const DerivedTable derived = std::move(**out.stmt.from_subquery);
    out.stmt.from_subquery.reset();
    const std::string name = generated_source_name(0);
    std::optional<SelectQuery> pushed;
    if (select_road_switches().push_conditions.load(std::memory_order_relaxed)) {
      // Read alone, the item's reader is the statement itself.
      if (stmt.joins.empty()) {
        pushed = derived_with_outer_conditions(ctx.schema, named_results_of(ctx.ctes), derived, stmt);
      } else if (const std::optional<SelectStmt> reader = item_reader(stmt, 0)) {
        pushed = derived_with_outer_conditions(ctx.schema, named_results_of(ctx.ctes), derived, *reader);
      }
    }
    out.ctes.insert(name, DZ_TRY(run_derived(ctx, pushed ? *pushed : *derived.query)));
    out.stmt.from = name;
    if (derived.alias.empty()) {
      out.stmt.from_alias.reset();
    } else {
      out.stmt.from_alias = derived.alias;
    }
  }
  for (size_t k = 0; k < out.stmt.joins.size(); ++k) {
    JoinClause& join = out.stmt.joins[k];
    if (!join.subquery) continue;
    const DerivedTable derived = std::move(**join.subquery);
    join.subquery.reset();
    const std::string name = generated_source_name(k + 1);
    out.ctes.insert(name, DZ_TRY(run_derived(ctx, *derived.query)));
    join.table = TableRef{name, derived.alias.empty() ? std::nullopt : std::optional<std::string>(derived.alias),
                          std::nullopt};
  }
  return out;
}

template Result<RewrittenSelect, SqlError> materialize_derived_table(const SelectContext<txn::ReadTxn>&,
                                                                      const SelectStmt&);

template Result<RewrittenSelect, SqlError> materialize_derived_table(const SelectContext<txn::WriteTxn>&,
                                                                      const SelectStmt&);

}  // namespace dz::sql
