#include "sql/write/nested_statement.hpp"

#include "sql/schema/schema.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"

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
    case SelectBody::Kind::Compound:
      if (services.select_in_write_txn == nullptr) return fail(missing("SELECT"));
      return ExecutionResult(DZ_TRY(services.select_in_write_txn(ctx, body, ctes)));
  }
  return fail(SqlError::unsupported("statement kind inside a write transaction"));
}

Result<ExecutionResult, SqlError> run_with_ctes(const WriteContext& ctx, const SelectQuery& query,
                                                const CteMap* outer) {
  if (query.ctes.empty()) return run_nested_statement(ctx, query.body, outer);
  if (query.recursive) {
    for (const CteDefinition& cte : query.ctes) {
      if (select_body_is_mutating(cte.body)) {
        return fail(SqlError::unsupported("Recursive self-references in data-modifying statements are not allowed"));
      }
    }
  }
  const WriteServices& services = write_services();
  if (services.run_query_with_ctes == nullptr) return fail(missing("WITH"));
  return services.run_query_with_ctes(ctx, query, outer);
}

Result<QueryResult, SqlError> run_cte_body(const WriteContext& ctx, const SelectBody& body, const CteMap* ctes) {
  return DZ_TRY(run_nested_statement(ctx, body, ctes)).take_query();
}

}  // namespace dz::sql
