// The ORDER BY comparisons: NULL placement first, then TEXT pairs under the
// key's collation and every other pair under `Value::cmp`, then direction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/types/collation.hpp"
#include "sql/types/ordering.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

// What the comparisons read of an ORDER BY item.
struct OrderKeySpec {
  bool descending = false;
  std::optional<bool> nulls_first;  // absent: first when ascending, last when descending

  bool resolved_nulls_first() const { return nulls_first ? *nulls_first : !descending; }
};

namespace order_detail {

// Non-NULL pair: TEXT under the collation, anything else by Value::cmp.
inline Ordering compare_present(const Value& x, const Value& y, Collation c) {
  if (x.is(ValueKind::Text) && y.is(ValueKind::Text)) return compare_text_collated(c, x.as_text(), y.as_text());
  return x.cmp(y);
}

// NULL placement that `descending` does not reverse; Equal for two NULLs.
// Only call when at least one side is NULL.
inline Ordering compare_nulls(bool x_null, bool y_null, bool nulls_first) {
  if (x_null && y_null) return Ordering::Equal;
  if (x_null) return nulls_first ? Ordering::Less : Ordering::Greater;
  return nulls_first ? Ordering::Greater : Ordering::Less;
}

}  // namespace order_detail

// Two key rows (value i belongs to key i). Keys beyond the collation list
// compare TEXT as BINARY; the interval-length collation compares as BINARY.
inline Ordering order_by_compare(std::span<const Value> a, std::span<const Value> b,
                                 std::span<const OrderKeySpec> keys, std::span<const Collation> collations) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value& x = a[i];
    const Value& y = b[i];
    Ordering o;
    if (x.is_null() || y.is_null()) {
      if (x.is_null() && y.is_null()) continue;
      return order_detail::compare_nulls(x.is_null(), y.is_null(), keys[i].resolved_nulls_first());
    }
    o = order_detail::compare_present(x, y, i < collations.size() ? collations[i] : Collation::Binary);
    if (o != Ordering::Equal) return keys[i].descending ? reverse(o) : o;
  }
  return Ordering::Equal;
}

// One column of a row list, no collation (TEXT by bytes).
inline Ordering order_by_compare_single_key(std::span<const Row> rows, size_t column, bool descending,
                                            bool nulls_first, size_t i, size_t j) {
  const Value& x = rows[i][column];
  const Value& y = rows[j][column];
  if (x.is_null() || y.is_null()) return order_detail::compare_nulls(x.is_null(), y.is_null(), nulls_first);
  Ordering o = x.cmp(y);
  return descending ? reverse(o) : o;
}

// The precomputed key of one row for a one-key collated ORDER BY: a NULL
// marker, the collated bytes of a TEXT, or a marker sending the comparison
// back to the row's value.
struct TextSortKey {
  enum class Kind : uint8_t { Null, Text, ByValue };
  Kind kind = Kind::Null;
  std::string bytes;

  static TextSortKey of(const Value& v, Collation c) {
    if (v.is_null()) return {Kind::Null, {}};
    if (!v.is(ValueKind::Text)) return {Kind::ByValue, {}};
    return {Kind::Text, collate_text(c, v.as_text())};
  }
};

inline Ordering order_by_compare_text_key(std::span<const TextSortKey> text_keys, std::span<const Row> rows,
                                          size_t column, bool descending, bool nulls_first, size_t i, size_t j) {
  const TextSortKey& p = text_keys[i];
  const TextSortKey& q = text_keys[j];
  using K = TextSortKey::Kind;
  if (p.kind == K::Null || q.kind == K::Null) {
    return order_detail::compare_nulls(p.kind == K::Null, q.kind == K::Null, nulls_first);
  }
  Ordering o = (p.kind == K::Text && q.kind == K::Text) ? compare_bytes(p.bytes, q.bytes)
                                                        : rows[i][column].cmp(rows[j][column]);
  return descending ? reverse(o) : o;
}

// A window's key values, row after row, `width` values per row.
struct WindowKeyTable {
  std::span<const Value> values;
  size_t width = 0;
  size_t rows = 0;
  std::span<const Value> row(size_t r) const { return values.subspan(r * width, width); }
};

inline Ordering window_order_compare(const WindowKeyTable& table, std::span<const OrderKeySpec> keys,
                                     std::span<const Collation> collations, size_t i, size_t j) {
  return order_by_compare(table.row(i), table.row(j), keys, collations);
}

// ---- ORDER BY of rows found through an inverted index (sort keys) ----

struct RowSortKey {
  uint64_t column = 0;
  bool descending = false;
  Collation collation = Collation::Binary;  // applied to TEXT pairs only
};

// NULLs follow Value::cmp (smallest) and are reversed with the whole key
// under DESC; this key list cannot express NULLS FIRST / LAST.
inline Ordering compare_rows_by_keys(std::span<const RowSortKey> keys, const Row& a, const Row& b) {
  for (const RowSortKey& k : keys) {
    Ordering o = order_detail::compare_present(a[k.column], b[k.column], k.collation);
    if (o != Ordering::Equal) return k.descending ? reverse(o) : o;
  }
  return Ordering::Equal;
}

// ---- records kept by the fused top-k scan ----

struct SortRecord {
  std::vector<uint8_t> key;  // the table entry's key, unchanged
  std::vector<uint8_t> row;  // the entry's encoded row, unchanged
  Value value;               // the ORDER BY column's value
  bool descending = false;
  bool nulls_first = true;  // resolved: explicit choice, else !descending
  Collation collation = Collation::Binary;
};

// Flags and collation come from `a`; NULL placement by nulls_first alone.
inline Ordering compare_sort_records(const SortRecord& a, const SortRecord& b) {
  if (a.value.is_null() || b.value.is_null()) {
    return order_detail::compare_nulls(a.value.is_null(), b.value.is_null(), a.nulls_first);
  }
  Ordering o = order_detail::compare_present(a.value, b.value, a.collation);
  return a.descending ? reverse(o) : o;
}

}  // namespace dz::sql
