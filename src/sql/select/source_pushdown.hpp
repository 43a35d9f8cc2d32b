// Outer conditions tested inside a view, derived table or WITH item that
// cannot merge into the statement reading it (it groups, is DISTINCT,
// windows, or is a set operation): a conjunct of the outer WHERE is added
// to the WHERE of each SELECT that gives the source its rows, so that its
// bound reaches the stored table. The outer WHERE keeps the conjunct too, so
// the rows the source gives are filtered as before; only rows that the outer
// WHERE would have removed are never computed.
//
//   SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s WHERE a = $1
//   -> the derived table runs as SELECT a, count(*) AS n FROM t
//      WHERE a = $1 GROUP BY a, and the outer WHERE still tests a = $1
//
// A conjunct is not pushed when:
//   1. the outer statement has no WHERE (nor, for an item joined INNER, an
//      ON of its own), or joins other items where the source's rows may be
//      NULL-extended (`item_reader`: the right side of a LEFT join, either
//      side of a FULL join, the left side of a RIGHT join), or the source
//      is LATERAL;
//   2. the source has WITH items of its own or is recursive;
//   3. the source's output names cannot be told: a wildcard item, a name
//      that repeats, an alias list of another length;
//   4. the conjunct can fail, reads more than one output column, or names
//      a collation (explicit, or an enclosing statement's bound value);
//   5. a SELECT behind the source reads anything but one stored table, or
//      has LIMIT or OFFSET, a subquery or a volatile call; or a set
//      operation behind it has LIMIT or OFFSET;
//   6. the output is not a plain column of that table, an item is named
//      like the column while reading something else, a window does not
//      partition by it, it is no GROUP BY key where the SELECT groups, or
//      the SELECT aggregates without GROUP BY;
//   7. across a set operation, the column's type or collation differs
//      between arms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/source_merge.hpp"

namespace dz::sql {

// `source` read as the only FROM item of `outer`, under the name
// `qualifier`, its columns renamed `aliases` where given: the source with
// the outer conjuncts that may be tested inside it added to the WHERE of
// each SELECT that gives its rows; nothing when none may. A conjunct goes
// in only where the SELECT reads one stored table and the column it names
// is a plain column of it that every group (GROUP BY key), DISTINCT row,
// window partition (PARTITION BY key) or arm of a set operation (the same
// type and collation in each) keeps whole; never through LIMIT or OFFSET,
// an aggregate without GROUP BY, a subquery or a volatile call.
std::optional<SelectQuery> source_with_outer_conditions(const Schema& schema, const NamedResultTest& named,
                                                        const SelectQuery& source, std::string_view qualifier,
                                                        const std::vector<std::string>& aliases,
                                                        const SelectStmt& outer);

// The statement a FROM item of `stmt` at `position` (0 its FROM item, k its
// k-th join) is read by, as `source_with_outer_conditions` takes it: `stmt`
// itself when the item is alone, else the item alone under the WHERE
// conjuncts (and, joined INNER, its ON conjuncts) that name only its
// columns, each through its qualifier; none where the item's rows may be
// NULL-extended (the right side of a LEFT join, either side of a FULL
// join, the left side of a RIGHT join), as the WHERE would then keep rows
// the source no longer gives.
std::optional<SelectStmt> item_reader(const SelectStmt& stmt, size_t position);

// A derived table's query as it runs for `reader` (`item_reader`); nothing
// when no condition goes in.
std::optional<SelectQuery> derived_with_outer_conditions(const Schema& schema, const NamedResultTest& named,
                                                         const DerivedTable& derived, const SelectStmt& reader);

// A view's parsed query as it runs for `reader` (`item_reader`; the view's
// body sees no named result of the statement around it); nothing when no
// condition goes in.
std::optional<SelectQuery> view_with_outer_conditions(const Schema& schema, const ViewDef& view,
                                                      const SelectQuery& parsed, const SelectStmt& reader);

}  // namespace dz::sql
