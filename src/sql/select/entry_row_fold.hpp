// A keyed aggregate lookup of the SELECT list (see scalar_lookup) with no
// condition but its one key, answered from the entries of a plain index
// that key leads: `(SELECT max(u.v) FROM u WHERE u.t_id = w.id)` over an
// index on u.t_id. Per distinct outer value the walk of the entries that
// begin with it (see keyed_entry_counts) reads each entry's row through
// the walk's own source, so the aggregate folds the rows of exactly the
// key's entries without a statement read, a plan of its own or a table of
// groups. The key's kinds encode each value as one byte string, so the
// rows under a value are those its `=` finds, in the primary-key order the
// index keeps them in under one value: each outer row meets the value, and
// the first error, that folding the rows the general road reads at the
// outer keys would give. A plain COUNT, SUM, AVG, MIN or MAX of an INTEGER
// or REAL column folds as the folding roads fold it (aggregate_state);
// where a value there does not fold, or any other aggregate, the general
// evaluation over the key's rows gives the value or the error.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/scalar_lookup.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Appends the lookup's value to every row and answers true; false when the
// lookup or these rows do not fit (a condition beside the key, no plain
// non-unique index led by the key, a table with VIRTUAL columns, an outer
// value of another kind, more distinct values than probing wins for), and
// nothing was read.
Result<bool, SqlError> append_entry_row_fold(const ScalarLookup& lookup, const Schema& schema, std::vector<Row>& rows,
                                             const TreeEntryCount& entries, const TreePrefixCounts& prefix_counts,
                                             const CancelFlag* cancel);

}  // namespace dz::sql
