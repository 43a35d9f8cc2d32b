// Rows of the last join built with only the values the SELECT list reads.
// An output position counts in the combined row (left values, then the
// joined table's values); the split tells for each position which side it
// comes from, so that a matched pair, a NULL-padded left row or an
// unmatched right row become projected rows without the full-width row
// ever being built.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sql/exec/execution_result.hpp"
#include "sql/schema/table_schema.hpp"

namespace dz::sql {

struct ProjectionPick {
  size_t index = 0;         // within its side's row
  bool from_right = false;  // the joined table's row, else the left row
};

struct JoinProjectionSplit {
  std::vector<ProjectionPick> picks;  // one per output position, in order
  size_t left_count = 0;              // leading picks from the left row
  // The left picks come first at strictly increasing indexes, then only
  // right picks: the left row can be compacted in place.
  bool left_prefix = false;
  bool distinct = false;  // no position repeats: left values may be moved
};

JoinProjectionSplit split_output_projection(std::span<const size_t> positions, size_t left_width);

// The projected row of a left row and its match (none: right picks are
// NULL). Left values are moved out of `left`, whose storage is reused when
// the split allows and its capacity is neither too small nor more than
// twice the projection's width.
Row assemble_join_row(const JoinProjectionSplit& split, Row left, const Row* right);

// A projected row of copies, for a pair whose left row is used again.
Row project_matched_pair(const Row& left, const Row& right, std::span<const ProjectionPick> picks);

// An unmatched right row: left picks NULL, right picks copied.
Row project_row_values(std::span<const ProjectionPick> picks, const Row& right);

// The column list of projected rows: a copy of each picked column's name,
// type, nullability and collation, numbered in projection order.
std::vector<ColumnDef> project_column_defs(std::span<const ColumnDef> combined, std::span<const size_t> positions);

}  // namespace dz::sql
