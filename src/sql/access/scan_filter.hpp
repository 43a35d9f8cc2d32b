// Pushed-down scan filters: a WHERE that is exactly one comparison of a
// column with a constant, or one [NOT] BETWEEN of a column and two literals,
// tested on the stored bytes of each entry before any row is decoded. The
// filter's answer stands for the WHERE's: NULL never passes, and rows
// written before the column existed carry its constant DEFAULT (or NULL).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/result.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

inline constexpr uint8_t kFilterRowColumn = 0;
inline constexpr uint8_t kFilterKeyColumn = 1;
inline constexpr uint8_t kFilterNone = 2;

// The column compared is `column + constant` (or minus), the constant on
// the comparison's left when `swapped`.
struct ScanFilterOffset {
  Value constant;
  BinaryOperator op = BinaryOperator::Add;  // Add or Sub
  bool swapped = false;
};

struct CompareScanFilter {
  std::optional<Value> missing_value;
  Value bound;
  size_t key_index = 0;
  size_t row_slot = 0;
  std::optional<ScanFilterOffset> offset;
  size_t key_column_count = 0;
  BinaryOperator op = BinaryOperator::Eq;  // read with the column on the left (without offset)
  uint8_t kind = kFilterNone;
};

struct RangeScanFilter {
  std::optional<Value> missing_value;
  Value low;
  Value high;
  size_t key_index = 0;
  size_t row_slot = 0;
  size_t key_column_count = 0;
  uint8_t kind = kFilterNone;
  bool negated = false;
};

using ScanFilter = std::variant<CompareScanFilter, RangeScanFilter>;

CompareScanFilter build_compare_scan_filter(const Expr& where, const TableSchema& table);
RangeScanFilter build_between_scan_filter(const Expr& where, const TableSchema& table);
// The comparison filter, else the BETWEEN filter, else nothing.
std::optional<ScanFilter> build_scan_filter(const Expr& where, const TableSchema& table);

Result<bool, SqlError> scan_filter_column_value(const CompareScanFilter& f, std::span<const uint8_t> key,
                                                std::span<const uint8_t> row);
Result<bool, SqlError> scan_filter_compare(const RangeScanFilter& f, std::span<const uint8_t> key,
                                           std::span<const uint8_t> row);
Result<bool, SqlError> scan_filter_passes(const ScanFilter& f, std::span<const uint8_t> key,
                                          std::span<const uint8_t> row);

// Value tests shared with the other byte-level readers.
bool compare_filter_values(const Value& v, BinaryOperator op, const Value& c);
Result<bool, SqlError> compare_cell_with_value(const CellRef& cell, BinaryOperator op, const Value& c);

// True when the expression's value does not depend on the row: literals,
// bound parameters, outer-bound columns, and operators, casts and calls
// over them.
bool expr_row_independent(const Expr& e);

}  // namespace dz::sql
