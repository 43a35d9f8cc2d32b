#include "sql/select/query_entry.hpp"

#include "sql/select/from_list.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

Result<QueryResult, SqlError> execute_select_without_from(const SelectStmt& stmt, const CancelFlag* cancel) {
  std::vector<Row> one(1);
  return run_select_pipeline(std::move(one), PipelineInput{{}, stmt, 0, cancel, nullptr, false});
}

Result<ExecutionResult, SqlError> execute_read_query(txn::ReadTxn& txn, const Schema& schema, const SelectQuery& query,
                                                     const CteMap& enclosing) {
  const CancelFlag* cancel = txn.cancel_token().empty() ? nullptr : &txn.cancel_token();
  return execute_query(SelectContext<txn::ReadTxn>{txn, schema, enclosing, cancel}, query);
}

NamedResultTest named_results_of(const CteMap& ctes) {
  return [&ctes](std::string_view folded) { return ctes.contains_ignore_case(folded); };
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_query(const SelectContext<Txn>& ctx, const SelectQuery& query) {
  if (query.ctes.empty()) return execute_select_body(ctx, query.body);
  if (select_road_switches().inline_ctes.load(std::memory_order_relaxed)) {
    if (std::optional<SelectQuery> merged = merge_single_use_ctes(ctx.schema, named_results_of(ctx.ctes), query)) {
      return execute_query(ctx, *merged);
    }
  }
  std::optional<SelectQuery> pushed;
  if (select_road_switches().push_conditions.load(std::memory_order_relaxed)) {
    pushed = push_into_single_read_cte(ctx.schema, named_results_of(ctx.ctes), query);
  }
  const SelectQuery& q = pushed ? *pushed : query;
  auto run_step = [&ctx](const SelectBody& term, const CteMap& ctes,
                         RecursiveJoinForm& form) -> Result<QueryResult, SqlError> {
    const SelectContext<Txn> step{ctx.txn, ctx.schema, ctes, ctx.cancel, &form};
    return DZ_TRY(execute_select_body(step, term)).take_query();
  };
  CteMap local = DZ_TRY(materialize_ctes(q.ctes, q.recursive, ctx.ctes, ctx.cancel,
                                         [&ctx](const SelectBody& body, const CteMap& ctes) {
                                           return run_cte_body(ctx, body, ctes);
                                         },
                                         run_step));
  return execute_select_body(ctx.with_ctes(local), q.body);
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_select_body(const SelectContext<Txn>& ctx, const SelectBody& body) {
  switch (body.kind()) {
    case SelectBody::Kind::Insert:
    case SelectBody::Kind::Update:
    case SelectBody::Kind::Delete:
      return fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
    case SelectBody::Kind::Select: return execute_select(ctx, *std::get<Box<SelectStmt>>(body.v));
    case SelectBody::Kind::Compound: break;
  }
  // A chain A op B op C ... nests to the left; it is walked down its left
  // spine and combined innermost first, so long chains do not recurse.
  std::vector<const CompoundSelect*> spine;
  const SelectBody* leftmost = &body;
  while (leftmost->kind() == SelectBody::Kind::Compound) {
    spine.push_back(&*std::get<Box<CompoundSelect>>(leftmost->v));
    leftmost = &*spine.back()->left;
  }
  QueryResult combined = DZ_TRY(execute_select_body(ctx, *leftmost)).take_query();
  const SubqueryRunner runner = make_subquery_runner(ctx);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const CompoundSelect& compound = **it;
    QueryResult right = DZ_TRY(execute_select_body(ctx, *compound.right)).take_query();
    combined = DZ_TRY(apply_set_operation(ctx.schema, ctx.ctes, compound, std::move(combined), std::move(right),
                                          ctx.cancel, runner));
  }
  return ExecutionResult(std::move(combined));
}

template <class Txn>
Result<CteBodyResult, SqlError> run_cte_body(const SelectContext<Txn>& ctx, const SelectBody& body,
                                             const CteMap& ctes) {
  QueryResult result = DZ_TRY(execute_select_body(ctx.with_ctes(ctes), body)).take_query();
  std::vector<Collation> collations = query_output_collations(ctx.schema, ctes, body, result.columns.size());
  return CteBodyResult{std::move(result), std::move(collations)};
}

template Result<ExecutionResult, SqlError> execute_query(const SelectContext<txn::ReadTxn>&, const SelectQuery&);
template Result<ExecutionResult, SqlError> execute_select_body(const SelectContext<txn::ReadTxn>&, const SelectBody&);
template Result<CteBodyResult, SqlError> run_cte_body(const SelectContext<txn::ReadTxn>&, const SelectBody&,
                                                      const CteMap&);

template Result<ExecutionResult, SqlError> execute_query(const SelectContext<txn::WriteTxn>&, const SelectQuery&);
template Result<ExecutionResult, SqlError> execute_select_body(const SelectContext<txn::WriteTxn>&, const SelectBody&);
template Result<CteBodyResult, SqlError> run_cte_body(const SelectContext<txn::WriteTxn>&, const SelectBody&,
                                                      const CteMap&);

}  // namespace dz::sql
