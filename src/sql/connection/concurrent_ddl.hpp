// CREATE INDEX CONCURRENTLY and REFRESH MATERIALIZED VIEW CONCURRENTLY
// outside explicit transactions: the expensive read runs on a read snapshot
// while other writers go on; the single write transaction is taken only to
// apply the result. An index build reuses the snapshot's rows only while no
// commit happened in between; a refresh fails when the view's definition
// changed. A write phase that does not commit leaves the connection's Schema
// as it was.
#pragma once

#include <functional>

#include "core/database.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

Result<ExecutionResult, SqlError> create_index_concurrently(core::DatabaseHandle& db, Schema& schema,
                                                            const CreateIndexStmt& stmt);
Result<ExecutionResult, SqlError> refresh_matview_concurrently(core::DatabaseHandle& db, Schema& schema,
                                                               const RefreshMatviewStmt& stmt);

// Runs between the snapshot phase and the write phase of both forms, on the
// statement's thread; empty disarms. For tests.
void set_between_concurrent_phases_for_testing(std::function<void()> hook);

}  // namespace dz::sql
