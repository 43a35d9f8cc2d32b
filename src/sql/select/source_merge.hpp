// Views, derived tables and WITH items merged into the statement that reads
// them, before any road is chosen: the source gives the outer statement its
// FROM items and its WHERE (before the outer WHERE, in one AND), and the
// outer references to its columns become the expressions behind them. The
// outer key bounds then reach the stored tables through the ordinary access
// paths; the executor, `compile_statement` and EXPLAIN run the same rewrite.
//
//   CREATE VIEW v AS SELECT id, a * 2 AS twice FROM t WHERE a > 0;
//   SELECT twice FROM v WHERE id = $1
//   -> SELECT a * 2 AS twice FROM t AS v WHERE a > 0 AND id = $1
//
// A source is left as written (and materialized) when:
//   1. it is no plain SELECT: it has a WITH list, is recursive or is a set
//      operation;
//   2. it does more than filter and narrow one FROM list: no FROM, a table
//      function or JSON_TABLE, DISTINCT, GROUP BY, HAVING, ORDER BY, LIMIT,
//      OFFSET, an aggregate, a subquery, a volatile call or a LATERAL item;
//   3. it reads a named result of the statement around it (a WITH item),
//      or is a view whose body reads a derived table;
//   4. its columns cannot be named one by one: `*` over anything but one
//      stored table, `t.*`, an alias list of another length, two columns
//      of one name;
//   5. it is a LATERAL derived table;
//   6. the outer statement reads a table function or JSON_TABLE, joins a
//      LATERAL item or a table function, or its LIMIT or OFFSET names a
//      column;
//   7. the outer statement groups and an alias of its select list names a
//      source column or a column the source reads (GROUP BY and HAVING
//      could take the name for either);
//   8. an outer reference does not resolve to exactly one source column,
//      or would be captured by a column the source hides;
//   9. joined to other items: the source reads more than one stored table,
//      the outer statement has a RIGHT or FULL join, the source is the
//      right side of a LEFT join (its rows could be NULL-extended), a
//      column name holds a dot, another item has its qualifier, or the
//      outer statement selects `*` over a source that renames;
//  10. a subquery of the statement would read other rows after the merge
//      (`subquery_isolation`);
//  11. the same view is met twice (read twice, or a cycle), or more than
//      `kMaxMerges` merges would be made.
// A WITH item merges under the same rules, and only when:
//  12. the query is not recursive and its main body is a SELECT;
//  13. the item is a SELECT that the main SELECT's FROM list names once and
//      nothing else (another item, a derived table, a subquery) may read.
//
// A view's body is merged once per merge of a statement, kept by view and
// depth, so a retry after the level above merged meets it again for
// nothing; and a view that cannot merge (its own clauses keep it whole by
// 2, or beside other items by 9 its chain reads more than one item) is
// refused before the views below it are merged. So a chain of views costs
// a merge per level, not one per level below each level that stays whole
// (`source_bodies_merged` counts them for tests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// Whether a FROM name (folded) means a named result in scope, a WITH item,
// rather than a view or a stored table.
using NamedResultTest = std::function<bool(std::string_view folded)>;

// The statement with its mergeable views and derived tables merged in, over
// and over until none is left; nothing when none of its own FROM list
// merges. The bodies of its derived tables are merged first, bottom-up,
// each once, so a nest of them costs one merge per level. Each view merges
// once: a view met again (one read twice, or a cycle) leaves the statement
// as written.
std::optional<SelectStmt> merge_from_sources(const Schema& schema, const NamedResultTest& named,
                                             const SelectStmt& stmt);

// The view and WITH item bodies taken merged on this thread so far (each
// view's once per merge of a statement), by which tests bound the work of
// a statement over views.
uint64_t source_bodies_merged_on_this_thread();

// The query with every WITH item that its main SELECT reads once, and
// nothing else reads, merged into that SELECT and dropped from the list
// (until none is left that can be); nothing when none is. `named` tells the enclosing named results.
std::optional<SelectQuery> merge_single_use_ctes(const Schema& schema, const NamedResultTest& named,
                                                 const SelectQuery& query);

// The query with the conditions of its main SELECT tested inside a WITH
// item that SELECT names once in its FROM list, where the item's rows are
// never NULL-extended, and nothing else reads (`item_reader`,
// `source_with_outer_conditions`); nothing when none is.
std::optional<SelectQuery> push_into_single_read_cte(const Schema& schema, const NamedResultTest& named,
                                                     const SelectQuery& query);

}  // namespace dz::sql
