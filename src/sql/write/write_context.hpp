// What every writing statement carries besides its own tree: the write
// transaction, the connection's catalog snapshot and the evaluation session
// of the statement (parameters, time zone, cancel flag). The connection
// layer builds one per statement; trigger bodies and data-modifying WITH
// items run under a copy that shares the transaction and the catalog.
//
// The services that other parts of the executor provide (queries through
// the write transaction, UPDATE and DELETE, subquery preparation) are
// reached through `WriteServices`, which those parts install once. Until one
// is installed, a statement that needs it fails with Unsupported and nothing
// is written.
#pragma once

#include <optional>
#include <span>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "datetime/tz_handle.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// The CTE rows bound by the SELECT executor (defined there).
struct CteMap;

struct WriteContext {
  txn::WriteTxn& txn;
  Schema& schema;
  std::span<const Value> params;
  std::optional<datetime::TzHandle> zone;
  const CancelFlag* cancel = nullptr;

  // The evaluation session of the statement without a current row.
  EvalSession session() const {
    EvalSession s;
    s.zone = zone;
    s.params = params;
    s.cancel = cancel;
    return s;
  }
};

struct WriteServices {
  // A query (SELECT body, compound or WITH) read through the write
  // transaction, so that rows written earlier in it are seen.
  Result<QueryResult, SqlError> (*select_in_write_txn)(const WriteContext& ctx, const SelectBody& body,
                                                      const CteMap* ctes) = nullptr;
  Result<ExecutionResult, SqlError> (*execute_update)(const WriteContext& ctx, const UpdateStmt& stmt,
                                                     const CteMap* ctes) = nullptr;
  Result<ExecutionResult, SqlError> (*execute_delete)(const WriteContext& ctx, const DeleteStmt& stmt,
                                                     const CteMap* ctes) = nullptr;
  // Answers the subqueries of an expression once (IN, EXISTS, scalar) and
  // leaves an expression the evaluator can run per row.
  Result<Expr, SqlError> (*prepare_expr)(const WriteContext& ctx, const Expr& e) = nullptr;
  // Binds the WITH items of a query into a new map extending `outer`, then
  // runs its body; the SELECT executor's twin of the write-side runner.
  Result<ExecutionResult, SqlError> (*run_query_with_ctes)(const WriteContext& ctx, const SelectQuery& query,
                                                          const CteMap* outer) = nullptr;
};

// Installs the services (the fields left null keep what was installed).
void install_write_services(const WriteServices& services);
const WriteServices& write_services();

}  // namespace dz::sql
