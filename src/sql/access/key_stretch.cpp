#include "sql/access/key_stretch.hpp"

#include <algorithm>
#include <compare>

#include "sql/encoding/key_codec.hpp"

namespace dz::sql {

std::vector<uint8_t> range_start_key(std::span<const RangeBound> bounds) {
  std::vector<uint8_t> start;
  for (const RangeBound& b : bounds) {
    if (b.op != BinaryOperator::Gt && b.op != BinaryOperator::GtEq) continue;
    std::vector<uint8_t> key;
    encode_key_value(key, b.value);
    if (start.empty() || start <= key) start = std::move(key);
  }
  return start;
}

KeyStretch::KeyStretch(const TableSchema& table, const AccessPath& path) : key_columns_(table.primary_key.size()) {
  if (const auto* p = std::get_if<path::PkLookup>(&path)) {
    kind_ = Kind::Key;
    start_ = encode_key(p->key_values);
  } else if (const auto* p = std::get_if<path::PkPrefix>(&path)) {
    kind_ = Kind::Prefix;
    start_ = p->prefix_key;
  } else if (const auto* p = std::get_if<path::PkRange>(&path)) {
    kind_ = Kind::Range;
    start_ = p->start_key;
    bounds_ = p->bounds;
    key_columns_ = p->pk_column_count;
  } else if (const auto* p = std::get_if<path::IndexScan>(&path);
             p != nullptr && !p->bounds.empty() && index_scan_follows_pk(table, path)) {
    // An index walk bounded by the row key its entries end with: the same
    // bounds stretch the table's own tree.
    kind_ = Kind::Range;
    bounds_ = p->bounds;
    key_columns_ = 1;
    start_ = range_start_key(bounds_);
  }
}

Result<ScanRangePosition, SqlError> KeyStretch::locate(std::span<const uint8_t> key) const {
  switch (kind_) {
    case Kind::Whole: return ScanRangePosition::Inside;
    case Kind::Key: {
      const std::strong_ordering c =
          std::lexicographical_compare_three_way(key.begin(), key.end(), start_.begin(), start_.end());
      if (c < 0) return ScanRangePosition::Below;
      return c == 0 ? ScanRangePosition::Inside : ScanRangePosition::Above;
    }
    case Kind::Prefix:
      // The walk starts at the prefix: a key without it lies past the stretch.
      if (key.size() >= start_.size() && std::equal(start_.begin(), start_.end(), key.begin())) {
        return ScanRangePosition::Inside;
      }
      return ScanRangePosition::Above;
    case Kind::Range: return scan_row_in_range(key, 0, bounds_, key_columns_);
  }
  return ScanRangePosition::Inside;
}

}  // namespace dz::sql
