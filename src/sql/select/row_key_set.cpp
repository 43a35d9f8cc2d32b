#include "sql/select/row_key_set.hpp"

#include "sql/eval/collate.hpp"
#include "sql/types/value_hash.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

Value normalize_key_value(Collation collation, Value v) {
  if (v.is(ValueKind::Interval)) return collate_value(Collation::IntervalLength, v);
  if (v.is(ValueKind::Array) && value_contains_interval(v)) {
    std::vector<Value> elements;
    elements.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) elements.push_back(normalize_key_value(Collation::Binary, e));
    return Value::array(std::move(elements));
  }
  if (collation == Collation::Binary || !v.is(ValueKind::Text)) return v;
  return collate_value(collation, v);
}

Row normalize_key_row(std::span<const Value> row, std::span<const Collation> collations) {
  Row key;
  key.reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    key.push_back(normalize_key_value(i < collations.size() ? collations[i] : Collation::Binary, row[i]));
  }
  return key;
}

size_t RowKeyHash::operator()(std::span<const Value> row) const {
  ValueHasher h(static_cast<uint64_t>(row.size()) * 0xf1357aea2e62a9c5ULL);
  for (const Value& v : row) v.hash(h);
  return h.finish();
}

bool RowKeyEqual::operator()(std::span<const Value> a, std::span<const Value> b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].cmp_full(b[i]) != Ordering::Equal) return false;
  }
  return true;
}

RowKeySet RowKeySet::with_collations(std::vector<Collation> collations, size_t capacity) {
  RowKeySet s;
  for (Collation c : collations) {
    if (c == Collation::NoCase || c == Collation::Rtrim) s.normalize_all_ = true;
  }
  s.collations_ = std::move(collations);
  if (capacity > 0) s.keys_.reserve(capacity);
  return s;
}

bool RowKeySet::needs_normalizing(std::span<const Value> row) const {
  if (normalize_all_) return true;
  for (const Value& v : row) {
    if (value_contains_interval(v)) return true;
  }
  return false;
}

bool RowKeySet::insert_row(std::span<const Value> row) {
  if (!needs_normalizing(row)) {
    if (keys_.contains(row)) return false;
    keys_.insert(Row(row.begin(), row.end()));
    return true;
  }
  return !insert(normalize_key_row(row, collations_));
}

bool RowKeySet::contains_row(std::span<const Value> row) const {
  if (keys_.empty()) return false;
  if (!needs_normalizing(row)) return keys_.contains(row);
  Row key = normalize_key_row(row, collations_);
  return keys_.contains(std::span<const Value>(key));
}

bool RowKeySet::insert(Row key) { return !keys_.insert(std::move(key)).second; }

bool RowKeySet::contains(std::span<const Value> key) const { return !keys_.empty() && keys_.contains(key); }

void RowCountMap::add_row(Row key) {
  auto [it, fresh] = counts_.try_emplace(std::move(key), 0);
  ++it->second;
}

uint64_t* RowCountMap::get(std::span<const Value> key) {
  auto it = counts_.find(key);
  return it == counts_.end() ? nullptr : &it->second;
}

}  // namespace dz::sql
