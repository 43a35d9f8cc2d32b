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
#include "sql/select/shared_rows.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

struct WriteContext {
  txn::WriteTxn& txn;
  Schema& schema;
  std::span<const Value> params;
  std::optional<datetime::TzHandle> zone;
  const CancelFlag* cancel = nullptr;
  // The named results of a WITH list around the statement, which its
  // subqueries may read; null when there is none.
  const CteMap* ctes = nullptr;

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
  // A SELECT read through the write transaction, so that rows written
  // earlier in it are seen; `ctes` are the named results in scope.
  Result<QueryResult, SqlError> (*select_in_write_txn)(const WriteContext& ctx, const SelectBody& body,
                                                      const CteMap* ctes) = nullptr;
  Result<ExecutionResult, SqlError> (*execute_update)(const WriteContext& ctx, const UpdateStmt& stmt,
                                                     const CteMap* ctes) = nullptr;
  Result<ExecutionResult, SqlError> (*execute_delete)(const WriteContext& ctx, const DeleteStmt& stmt,
                                                     const CteMap* ctes) = nullptr;
  // Answers the subqueries of an expression once (IN, EXISTS, scalar) and
  // leaves an expression the evaluator can run per row.
  Result<Expr, SqlError> (*prepare_expr)(const WriteContext& ctx, const Expr& e) = nullptr;
  // Whether a subquery of an UPDATE or DELETE's WHERE clause reads the
  // target row (`written` is the target's name as the statement wrote it).
  Result<bool, SqlError> (*where_reads_target)(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                                               std::string_view written) = nullptr;
  // Removes from `rows` (the rows the WHERE's bounds select) those the clause's
  // subqueries reject; answers what is left of the clause to test per row.
  Result<std::optional<Expr>, SqlError> (*filter_rows_by_subqueries)(const WriteContext& ctx, const Expr& where,
                                                                    const TableSchema& table,
                                                                    std::string_view written,
                                                                    std::vector<TargetRow>& rows) = nullptr;
};

// Installs the services (the fields left null keep what was installed).
void install_write_services(const WriteServices& services);
const WriteServices& write_services();

}  // namespace dz::sql
