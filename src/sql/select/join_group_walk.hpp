// The driving table of a grouped join walked entry by entry into a
// `JoinGroupFolder`: each entry decodes only the columns the filter, the
// join key and the fold read, into one reused row, and is folded at once if
// it passes the filter, so no driving row is kept. Entries come in key
// order, the order of the driving read the join would otherwise use.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_group_fold.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct DrivingWalk {
  PreparedIndex decode;
  std::optional<Expr> filter;  // reads the driving table only and cannot fail
};

// The walk of `table` (named `qualifier` in the statement) under `filter`
// that decodes `read` (driving column positions) and the filter's columns.
DrivingWalk plan_driving_walk(const TableSchema& table, std::string_view qualifier, std::optional<Expr> filter,
                              std::span<const size_t> read);

// Whether the walk is the driving read under this run's parameters: the
// filter bounds no narrower path than the whole table (a key range or an
// index is read instead, and the joined table is then probed for the few
// keys it yields rather than read whole for the walk). `filter_path`: the
// path planned for the filter under this run's parameters.
bool driving_walk_reads_whole_table(const DrivingWalk& walk, const std::optional<AccessPath>& filter_path);

// Folds every entry that passes the filter; false when an entry does not
// fold (the folder's state is then of no use). `columns` resolves the
// filter's names over the table's columns.
// Requires: driving_walk_reads_whole_table.
Result<bool, SqlError> walk_driving_table(ScanSource& source, const TableSchema& table, const DrivingWalk& walk,
                                          const ColumnMap& columns, JoinGroupFolder& folder);

}  // namespace dz::sql
