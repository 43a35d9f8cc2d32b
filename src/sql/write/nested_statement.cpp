#include "sql/write/nested_statement.hpp"

#include "sql/schema/schema.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"
#include "sql/write/write_select.hpp"

namespace dz::sql {

namespace {

SqlError missing(const char* what) {
  return SqlError::unsupported(std::string(what) + " inside a write transaction is not available");
}

}  // namespace

Result<ExecutionResult, SqlError> run_nested_statement(const WriteContext& ctx, const SelectBody& body,
                                                       const CteMap* ctes) {
  const WriteServices& services = write_services();
  switch (body.kind()) {
    case SelectBody::Kind::Insert: {
      InsertScratchLease scratch;
      return execute_insert(ctx, *std::get<Box<InsertStmt>>(body.v), scratch.get(), ctes);
    }
    case SelectBody::Kind::Update:
      if (services.execute_update == nullptr) return fail(missing("UPDATE"));
      return services.execute_update(ctx, *std::get<Box<UpdateStmt>>(body.v), ctes);
    case SelectBody::Kind::Delete:
      if (services.execute_delete == nullptr) return fail(missing("DELETE"));
      return services.execute_delete(ctx, *std::get<Box<DeleteStmt>>(body.v), ctes);
    case SelectBody::Kind::Select:
      if (services.select_in_write_txn == nullptr) return fail(missing("SELECT"));
      return ExecutionResult(DZ_TRY(services.select_in_write_txn(ctx, body, ctes)));
    case SelectBody::Kind::Compound: break;
  }
  const CompoundSelect& compound = *std::get<Box<CompoundSelect>>(body.v);
  QueryResult left = DZ_TRY(run_nested_statement(ctx, *compound.left, ctes)).take_query();
  QueryResult right = DZ_TRY(run_nested_statement(ctx, *compound.right, ctes)).take_query();
  const CteMap none;
  const CteMap& named = ctes != nullptr ? *ctes : none;
  const SubqueryRunner runner = make_subquery_runner(write_select_context(ctx, named));
  return ExecutionResult(DZ_TRY(
      apply_set_operation(ctx.schema, named, compound, std::move(left), std::move(right), ctx.cancel, runner)));
}

Result<ExecutionResult, SqlError> run_with_ctes(const WriteContext& ctx, const SelectQuery& query,
                                                const CteMap* outer) {
  if (query.ctes.empty()) return run_nested_statement(ctx, query.body, outer);
  const CteMap none;
  if (select_road_switches().inline_ctes.load(std::memory_order_relaxed)) {
    const NamedResultTest named = named_results_of(outer != nullptr ? *outer : none);
    if (std::optional<SelectQuery> merged = merge_single_use_ctes(ctx.schema, named, query)) {
      return run_with_ctes(ctx, *merged, outer);
    }
  }
  const CteMap bound = DZ_TRY(materialize_ctes(
      query.ctes, query.recursive, outer != nullptr ? *outer : none, ctx.cancel,
      [&](const SelectBody& body, const CteMap& ctes) { return run_write_cte_body(ctx, body, ctes); }));
  return run_nested_statement(ctx, query.body, &bound);
}

Result<CteBodyResult, SqlError> run_write_cte_body(const WriteContext& ctx, const SelectBody& body,
                                                   const CteMap& ctes) {
  QueryResult result = DZ_TRY(run_nested_statement(ctx, body, &ctes)).take_query();
  std::vector<Collation> collations = query_output_collations(ctx.schema, ctes, body, result.columns.size());
  return CteBodyResult{std::move(result), std::move(collations)};
}

}  // namespace dz::sql
