#include "sql/access/key_stretch.hpp"

#include <algorithm>
#include <compare>

#include "sql/access/leaf_walk.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"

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

KeyStretch::KeyStretch(const TableSchema& table, const path::PkPrefix& prefix)
    : kind_(Kind::Prefix),
      start_(encode_scan_bounds(prefix.prefix_key, prefix.bounds).value_or(prefix.prefix_key)),
      upper_(encode_scan_upper_bound(prefix.prefix_key, prefix.bounds)),
      prefix_(prefix.prefix_key),
      bounds_(prefix.bounds),
      prefix_columns_(prefix.prefix_values.size()),
      key_columns_(table.primary_key.size()) {
  for (const RangeBound& b : bounds_) {
    std::vector<uint8_t> encoded;
    encode_key_value(encoded, b.value);
    if (bound_tag_ && *bound_tag_ != encoded[0]) {
      bound_tag_.reset();
      break;
    }
    bound_tag_ = encoded[0];
  }
}

KeyStretch::KeyStretch(const TableSchema& table, const AccessPath& path) : key_columns_(table.primary_key.size()) {
  if (const auto* p = std::get_if<path::PkLookup>(&path)) {
    kind_ = Kind::Key;
    start_ = encode_key(p->key_values);
    upper_ = prefix_successor(start_);
  } else if (const auto* p = std::get_if<path::PkPrefix>(&path)) {
    *this = KeyStretch(table, *p);
  } else if (const auto* p = std::get_if<path::PkRange>(&path)) {
    kind_ = Kind::Range;
    start_ = p->start_key;
    bounds_ = p->bounds;
    key_columns_ = p->pk_column_count;
    upper_ = encode_scan_upper_bound({}, bounds_);
  } else if (const auto* p = std::get_if<path::IndexScan>(&path);
             p != nullptr && !p->bounds.empty() && index_scan_follows_pk(table, path)) {
    // An index walk bounded by the row key its entries end with: the same
    // bounds stretch the table's own tree.
    kind_ = Kind::Range;
    bounds_ = p->bounds;
    key_columns_ = 1;
    start_ = range_start_key(bounds_);
    upper_ = encode_scan_upper_bound({}, bounds_);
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
    case Kind::Prefix: {
      if (key.size() < prefix_.size() || !std::equal(prefix_.begin(), prefix_.end(), key.begin())) {
        // Keys without the prefix lie wholly on one side of its entries.
        const bool below = std::lexicographical_compare(key.begin(), key.end(), prefix_.begin(), prefix_.end());
        return below ? ScanRangePosition::Below : ScanRangePosition::Above;
      }
      if (bounds_.empty()) return ScanRangePosition::Inside;
      // Within one kind the encoding orders as the values do: the seek
      // positions of the bounds place the key.
      if (bound_tag_ && key.size() > prefix_.size() && key[prefix_.size()] == *bound_tag_) {
        if (std::lexicographical_compare(key.begin(), key.end(), start_.begin(), start_.end())) {
          return ScanRangePosition::Below;
        }
        if (upper_ && !std::lexicographical_compare(key.begin(), key.end(), upper_->begin(), upper_->end())) {
          return ScanRangePosition::Above;
        }
        return ScanRangePosition::Inside;
      }
      return scan_row_in_range(key, prefix_columns_, bounds_, key_columns_);
    }
    case Kind::Range: return scan_row_in_range(key, 0, bounds_, key_columns_);
  }
  return ScanRangePosition::Inside;
}

bool KeyStretch::holds_between(std::span<const uint8_t> first, std::span<const uint8_t> last) const {
  switch (kind_) {
    case Kind::Whole: return true;
    case Kind::Key: return false;
    case Kind::Range: {
      // INTEGER keys against INTEGER bounds: the bounds take one run of
      // integers, and every key between two INTEGER keys is an INTEGER key
      // whose value lies between theirs. A key that fails to decode shows
      // nothing; the walk meets it one entry at a time.
      auto integer_inside = [&](std::span<const uint8_t> key) {
        if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) return false;
        const auto at = scan_row_in_range(key, 0, bounds_, key_columns_);
        return at && *at == ScanRangePosition::Inside;
      };
      const bool integer_bounds = std::all_of(bounds_.begin(), bounds_.end(),
                                              [](const RangeBound& b) { return b.value.is(ValueKind::Integer); });
      return integer_bounds && integer_inside(first) && integer_inside(last);
    }
    case Kind::Prefix: {
      // A key between two keys that start with the same bytes starts with
      // them too; so does one between two keys of the byte-ordered stretch
      // [start_, upper_) whose column after the prefix has the bounds' tag.
      auto has_prefix = [&](std::span<const uint8_t> key) {
        return key.size() >= prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), key.begin());
      };
      if (!has_prefix(first) || !has_prefix(last)) return false;
      if (bounds_.empty()) return true;
      if (!bound_tag_ || first.size() <= prefix_.size() || last.size() <= prefix_.size() ||
          first[prefix_.size()] != *bound_tag_ || last[prefix_.size()] != *bound_tag_) {
        return false;
      }
      if (std::lexicographical_compare(first.begin(), first.end(), start_.begin(), start_.end())) return false;
      return !upper_ || std::lexicographical_compare(last.begin(), last.end(), upper_->begin(), upper_->end());
    }
  }
  return false;
}

}  // namespace dz::sql
