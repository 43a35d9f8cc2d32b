// What the fused scan planners ask of a table while they build STREAM
// AGGREGATE and STREAM GROUP BY plans: where an aggregate's argument lies in
// a stored entry, the constant DEFAULT that stands in for a cell an old row
// lacks, and whether partial states of a sharded scan can be merged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

enum class FusedAggregateKind : uint8_t { CountStar = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };

// Where an argument lies: nowhere (COUNT(*)), a part of the row key, or a
// cell of the stored row.
struct ArgumentLocation {
  enum class Source : uint8_t { None = 0, KeyPart = 1, ValueSlot = 2 };
  Source source = Source::None;
  uint64_t index = 0;  // position in the primary key, or physical cell
};

// A column's DEFAULT as a constant: absent when the column has none,
// unusable when it depends on the row or fails to evaluate.
struct ColumnDefault {
  enum class Kind : uint8_t { None, Constant, Unusable };
  Kind kind = Kind::None;
  Value value;
};

ColumnDefault column_default_constant(const TableSchema& table, size_t column, const CancelFlag* cancel);

// One location per aggregate; `columns[i]` is aggregate i's logical column
// (unused for COUNT(*)).
std::vector<ArgumentLocation> locate_aggregate_arguments(std::span<const FusedAggregateKind> kinds,
                                                         std::span<const size_t> columns, const TableSchema& table);

// Per location the constant DEFAULT of the column behind a stored cell, else
// nothing; no list at all when such a DEFAULT is unusable.
std::optional<std::vector<std::optional<Value>>> collect_argument_defaults(std::span<const ArgumentLocation> locations,
                                                                           const TableSchema& table,
                                                                           const CancelFlag* cancel);

// True at the first aggregate whose partial states cannot be merged across
// shards (AVG; SUM other than over INTEGER; MIN/MAX over REAL or other
// kinds without a total merge; a default of another kind).
bool has_unmergeable_aggregate(std::span<const FusedAggregateKind> kinds, std::span<const size_t> columns,
                               std::span<const std::optional<Value>> defaults, const TableSchema& table);

}  // namespace dz::sql
