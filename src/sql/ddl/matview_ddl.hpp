// Materialized views: the stored SELECT text in "_matviews" and a storage
// table named as the view, whose rows are the query's result keyed 0..n-1.
// REFRESH replaces those rows and rebuilds the table's indexes.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql::ddl {

// The query a materialized view runs: its parsed SELECT, refused when a
// WITH item writes.
Result<SelectQuery, SqlError> matview_body_select(const SelectQuery& parsed);

// The stored form of a definition (the record "_matviews" holds).
Result<std::vector<uint8_t>, SqlError> encode_matview_record(const MatviewDef& def);

Result<ExecutionResult, SqlError> create_matview(DdlScope& scope, const CreateMatviewStmt& stmt);
Result<ExecutionResult, SqlError> refresh_matview_statement(DdlScope& scope, const RefreshMatviewStmt& stmt);
// Refused while a view reads the materialized view, unless CASCADE drops
// those views too.
Result<ExecutionResult, SqlError> drop_matview(DdlScope& scope, const DropMatviewStmt& stmt);

// The write phase of a concurrent refresh, before the caller's deferred key
// checks and commit: the materialized view (folded name) must still have the
// captured definition and storage-table encodings and a UNIQUE index; then
// the rows replace the stored ones.
Result<ExecutionResult, SqlError> apply_concurrent_refresh(DdlScope& scope, std::string_view name,
                                                           std::span<const uint8_t> captured_definition,
                                                           std::span<const uint8_t> captured_table,
                                                           const std::vector<Row>& rows);

}  // namespace dz::sql::ddl
