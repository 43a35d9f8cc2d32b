// Pushed-down scan filters: a WHERE that is exactly one comparison of a
// column with a constant, one [NOT] BETWEEN of a column and two constants
// (literals, `$N` or expressions of them),
// or an AND of such terms, of column IS [NOT] NULL tests and of ORs of
// those, tested on the stored bytes of each entry before any row is decoded. The filter's answer
// stands for the WHERE's: NULL never passes, and rows written before the
// column existed carry its constant DEFAULT (or NULL).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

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

// `column IS NULL`, or IS NOT NULL when `negated`.
struct NullScanFilter {
  std::optional<Value> missing_value;
  size_t key_index = 0;
  size_t row_slot = 0;
  size_t key_column_count = 0;
  uint8_t kind = kFilterNone;
  bool negated = false;
};

using SimpleScanFilterTerm = std::variant<CompareScanFilter, RangeScanFilter, NullScanFilter>;

// `a OR b OR ...`: TRUE when any term is TRUE. A term that is NULL or FALSE
// leaves the answer to the others, as the three-valued OR does; NULL OR
// FALSE is NULL, which the WHERE rejects as it rejects FALSE.
struct DisjunctionScanFilter {
  std::vector<SimpleScanFilterTerm> terms;
};

using ScanFilterTerm = std::variant<CompareScanFilter, RangeScanFilter, NullScanFilter, DisjunctionScanFilter>;

// An AND of terms none of which can raise an error (no column offsets), so
// the order they are tested in and where the test stops change nothing:
// the row passes when every term is TRUE, as the three-valued AND keeps it.
struct ConjunctionScanFilter {
  std::vector<ScanFilterTerm> terms;
};

using ScanFilter = std::variant<CompareScanFilter, RangeScanFilter, ConjunctionScanFilter>;

CompareScanFilter build_compare_scan_filter(const Expr& where, const TableSchema& table);
RangeScanFilter build_between_scan_filter(const Expr& where, const TableSchema& table);
// The comparison filter, else the BETWEEN filter, else the conjunction
// filter when every term of the AND has one, else nothing.
std::optional<ScanFilter> build_scan_filter(const Expr& where, const TableSchema& table);

Result<bool, SqlError> scan_filter_column_value(const CompareScanFilter& f, std::span<const uint8_t> key,
                                                std::span<const uint8_t> row);
Result<bool, SqlError> scan_filter_compare(const RangeScanFilter& f, std::span<const uint8_t> key,
                                           std::span<const uint8_t> row);

// Whether testing `f` can raise an error on a well-formed row: a
// comparison with a column offset can overflow.
bool scan_filter_may_raise(const ScanFilter& f);

Result<bool, SqlError> scan_filter_passes(const ScanFilter& f, std::span<const uint8_t> key,
                                          std::span<const uint8_t> row);
// As scan_filter_passes, reading the row through `walk`, which the caller
// goes on using for the entry's other cells.
Result<bool, SqlError> scan_filter_passes(const ScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk);
// The filter answered from the entry's stored bytes alone, which never
// fails: 1 TRUE, 0 not TRUE, -1 when only scan_filter_passes can tell (a key
// column other than a one-column INTEGER key against an integer, a row older
// than the column, a cell of another type, a NaN). A scan's loop takes this
// first and leaves the rest to scan_filter_passes. Without `key`, every key
// column term cannot tell.
int scan_filter_in_place(const ScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk);
int scan_filter_in_place(const ScanFilter& f, RowSlotWalk& walk);

// Entries that scans rejected on their stored bytes, without decoding the
// row, process-wide (a scan adds its count when it ends), so that tests can
// bound the decoding work.
std::atomic<uint64_t>& scan_filter_rejected_entries();

// One scan's rejections, added to the process-wide count when it ends.
class RejectedEntries {
 public:
  RejectedEntries() = default;
  RejectedEntries(const RejectedEntries&) = delete;
  RejectedEntries& operator=(const RejectedEntries&) = delete;
  ~RejectedEntries() {
    if (count_ != 0) scan_filter_rejected_entries().fetch_add(count_, std::memory_order_relaxed);
  }
  void add() { ++count_; }

 private:
  uint64_t count_ = 0;
};

// Value tests shared with the other byte-level readers.
bool compare_filter_values(const Value& v, BinaryOperator op, const Value& c);
Result<bool, SqlError> compare_cell_with_value(const CellRef& cell, BinaryOperator op, const Value& c);

}  // namespace dz::sql
