// Outer-row binding: inside every subquery of an expression, the column
// references that no enclosing subquery level provides but the outer row's
// sources do are the subquery's correlation. With a row they are replaced
// by that row's values (BoundColumn), so the subquery runs like any
// uncorrelated query; without one the walk only reports which outer
// columns are read. Column references outside subqueries belong to the
// outer row itself and are left alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// The captured outer positions, ascending without duplicates; nothing when
// none is read.
using CapturedColumns = std::optional<std::vector<size_t>>;

Result<CapturedColumns, SqlError> bind_outer_row(const Schema& schema, const CteMap* ctes, Expr& e,
                                                 const SourceScope& outer, std::optional<std::span<const Value>> row,
                                                 const CancelFlag* cancel);

// A whole query (a LATERAL item) walked as one subquery level below the
// outer row. `names` receives its output names when they can be told
// (qualified columns without alias named by their bare column).
Result<CapturedColumns, SqlError> bind_outer_query(const Schema& schema, const CteMap* ctes, SelectQuery& query,
                                                   const SourceScope& outer,
                                                   std::optional<std::span<const Value>> row,
                                                   const CancelFlag* cancel,
                                                   std::optional<std::vector<std::string>>* names);

// The outer columns a subquery reads (without binding them); nothing when
// it reads none.
Result<CapturedColumns, SqlError> subquery_outer_columns(const Schema& schema, const CteMap* ctes,
                                                         const SelectStmt& subquery, const SourceScope& outer,
                                                         const CancelFlag* cancel);

// Whether any subquery of the statement's clauses reads the outer row.
Result<bool, SqlError> select_reads_outer(const Schema& schema, const CteMap* ctes, const SelectStmt& stmt,
                                          const SourceScope& outer, const CancelFlag* cancel);

// The outer columns the subqueries of the statement's clauses read.
Result<CapturedColumns, SqlError> select_outer_columns(const Schema& schema, const CteMap* ctes,
                                                       const SelectStmt& stmt, const SourceScope& outer,
                                                       const CancelFlag* cancel);

// Whether any subquery of a statement reads a row of its FROM items, each a
// stored table, system table or named result; true too when an item is
// anything else or its columns cannot be told without reading it. The
// answer depends on the catalog and the named results alone, never on
// parameter values or rows.
Result<bool, SqlError> subqueries_read_from_items(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                  const CancelFlag* cancel);

}  // namespace dz::sql
