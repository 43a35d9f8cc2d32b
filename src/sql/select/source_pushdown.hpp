// Outer conditions tested inside a view, derived table or WITH item that
// cannot merge into the statement reading it (it groups, is DISTINCT,
// windows, or is a set operation): a conjunct of the outer WHERE that names
// one column of the source, cannot fail, and holds for an output row
// exactly when it holds for every stored row behind it is added to the
// WHERE of each SELECT that gives the source its rows, so that its bound
// reaches the stored table. The outer WHERE keeps the conjunct too, so the
// rows the source gives are filtered as before; only rows that the outer
// WHERE would have removed are never computed.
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

// A derived table's query as it runs for `reader`, the statement whose
// first FROM item it is; nothing when it has joins or no condition goes in.
std::optional<SelectQuery> derived_with_outer_conditions(const Schema& schema, const NamedResultTest& named,
                                                         const DerivedTable& derived, const SelectStmt& reader);

// A view's parsed query as it runs for `reader`, the statement that reads
// the view as its only FROM item (its body sees no named result of the
// statement around it); nothing when no condition goes in.
std::optional<SelectQuery> view_with_outer_conditions(const Schema& schema, const ViewDef& view,
                                                      const SelectQuery& parsed, const SelectStmt& reader);

}  // namespace dz::sql
