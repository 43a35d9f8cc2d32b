// Classifications of a parsed statement that decide where it runs: whether
// it writes (and so takes the write transaction), whether it is DDL (and so
// takes a full catalog snapshot as its restore point), whether it is one of
// the control statements a failed transaction still accepts, and which
// statements may run while a legacy catalog recovery is pending.
#pragma once

#include <cstdint>
#include <string>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// EXPLAIN ANALYZE followed to the statement it runs; EXPLAIN without
// ANALYZE is itself.
const Statement& analyzed_statement(const Statement& s);

// Writes the database: DDL, INSERT, UPDATE, DELETE, TRUNCATE, a SELECT
// with a data-modifying body or WITH item, EXPLAIN ANALYZE of one of those.
bool statement_is_mutating(const Statement& s);
// One of the thirteen DDL kinds (EXPLAIN ANALYZE followed).
bool statement_is_ddl(const Statement& s);
// COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ROLLBACK TO.
bool is_control_statement(const Statement& s);
// BEGIN, the control statements and SET TIME ZONE.
bool is_transaction_control_or_zone(const Statement& s);
// DROP TABLE, DROP INDEX, ALTER TABLE ... DROP COLUMN, COMMIT, ROLLBACK,
// SET TIME ZONE.
bool allowed_in_legacy_recovery(const Statement& s);
// CREATE INDEX or REFRESH MATERIALIZED VIEW with CONCURRENTLY.
bool is_self_managed(const Statement& s);
// A SELECT that writes nothing.
bool is_read_only_select(const Statement& s);

// The highest placeholder number $N of the statement (0 without any),
// looking through EXPLAIN.
uint64_t count_statement_parameters(const Statement& s);

// The refusal while a legacy catalog recovery is pending.
std::string legacy_recovery_message(const std::string& reason);

}  // namespace dz::sql
