// Compile-time questions about a statement, answered by walking its tree
// against the catalog: may a SELECT's result be kept between runs (it reads
// no clock, no session time zone, no volatile call, no system table and no
// table function), and may the expressions a compiled write evaluates run
// without the statement clock and time zone. Both are conservative: "no"
// only costs a fast path.
#pragma once

#include <set>
#include <span>
#include <string>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// One result-cache question: the views already expanded and the WITH names
// in scope at the point being analysed (both folded to lower case).
struct CacheabilityContext {
  const Schema& schema;
  std::set<std::string, std::less<>> visited_views;
  std::set<std::string, std::less<>> cte_scope;
};

bool expr_is_cacheable(CacheabilityContext& ctx, const Expr& e);
bool window_frame_is_cacheable(CacheabilityContext& ctx, const expr::WindowFunction& w);
bool select_is_cacheable(CacheabilityContext& ctx, const SelectStmt& s);
bool body_is_cacheable(CacheabilityContext& ctx, const SelectBody& b);
bool table_ref_is_cacheable(CacheabilityContext& ctx, std::string_view name);
bool query_is_cacheable(CacheabilityContext& ctx, const SelectQuery& q);
// The DEFAULT and generated expressions of a table's columns, in a context
// of their own.
bool table_columns_are_cacheable(const Schema& schema, std::span<const ColumnDef> columns);

// Clears `flag` when the expression needs the statement context (a
// time-zone-dependent JSON path, a non-deterministic call) or holds a
// subquery, window function or quantified comparison; never sets it.
void expr_is_context_free(const Expr& e, bool& flag);
void select_visit_context_free(const SelectStmt& s, bool& flag);
void body_visit_context_free(const SelectBody& b, bool& flag);
void statement_visit_context_free(const Statement& s, bool& flag);

}  // namespace dz::sql
