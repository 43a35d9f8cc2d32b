// The WHERE clause of an UPDATE or DELETE whose subqueries read the target
// row (or sit under CASE or COALESCE), applied to the rows its bounds
// select before any row changes. Uncorrelated subqueries outside CASE and
// COALESCE run once first. When every conjunct holding a subquery is a
// correlated EXISTS or NOT EXISTS tied to the row by key equalities
// (`keyed_exists`), each filters the rows in one pass of the SELECT road's
// keyed filter, and the other conjuncts are handed back; otherwise the
// whole clause is evaluated per row, each correlated subquery's prepared
// form cached per distinct values of the row columns it reads, its keyed
// road told the rows it will be asked for. Either way an inner table is
// read only at the rows' keys when they are few against it. Every subquery
// reads through the write transaction: it sees the transaction's earlier
// writes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/write/mutation_types.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

// Removes from `rows` the rows the clause rejects (keeping their order) and
// answers what the caller must still test on each remaining row. On an
// error `rows` is unspecified. The cancel flag is read before every 256th
// row and once after the last.
Result<std::optional<Expr>, SqlError> filter_rows_by_subqueries(const WriteContext& ctx, const Expr& where,
                                                                const TableSchema& table, std::string_view written,
                                                                std::vector<TargetRow>& rows);

// Whether the lookup form answers a prepared clause: every conjunct holding
// a subquery is an EXISTS that `plan_keyed_exists` accepts.
bool subquery_lookup_eligible(const WriteContext& ctx, const Expr& where, const TableSchema& table,
                              std::string_view written);

}  // namespace dz::sql
