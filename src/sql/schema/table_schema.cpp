#include "sql/schema/table_schema.hpp"

#include "sql/schema/names.hpp"

namespace dz::sql {

const ColumnMap& LazyColumnMap::get(std::span<const ColumnDef> columns) const {
  if (const ColumnMap* built = map_.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(build_);
  if (const ColumnMap* built = map_.load(std::memory_order_acquire)) return *built;
  std::vector<ColumnMap::Column> names;
  names.reserve(columns.size());
  for (const ColumnDef& c : columns) names.push_back(ColumnMap::Column{c.name, c.collation});
  auto* map = new ColumnMap(std::span<const ColumnMap::Column>(names));
  map_.store(map, std::memory_order_release);
  return *map;
}

bool u16_slice_contains(std::span<const uint16_t> list, size_t position) {
  for (uint16_t p : list) {
    if (p == position) return true;
  }
  return false;
}

Collation effective_key_collation(const ColumnDef& column, Collation item) {
  if (column.data_type.is(ValueKind::Text)) return item;
  if (column.data_type.is(ValueKind::Interval) && item == Collation::IntervalLength) return item;
  return Collation::Binary;
}

Collation effective_collation(const ColumnDef& column) { return effective_key_collation(column, column.collation); }

bool IndexDef::matches_columns(const TableSchema& table) const {
  bool collated = false;
  for (uint16_t p : table.primary_key) {
    collated = collated || effective_collation(table.columns[p]) != Collation::Binary;
  }
  if (!collated) return false;
  if (!unique || is_inverted() || has_predicate() || keys.size() != table.primary_key.size()) return false;
  for (size_t k = 0; k < keys.size(); ++k) {
    const auto* ck = std::get_if<ColumnKey>(&keys[k]);
    if (ck == nullptr || ck->position != table.primary_key[k]) return false;
    const ColumnDef& column = table.columns[ck->position];
    if (effective_key_collation(column, ck->collation) != effective_collation(column)) return false;
  }
  return true;
}

const IndexDef* TableSchema::find_index(std::string_view folded_name) const {
  for (const IndexDef& index : indexes) {
    if (index.name == folded_name) return &index;
  }
  return nullptr;
}

std::optional<uint16_t> TableSchema::find_column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (str_eq_ignore_ascii_case(columns[i].name, name)) return static_cast<uint16_t>(i);
  }
  return std::nullopt;
}

Result<std::vector<uint16_t>, SqlError> TableSchema::column_index(std::span<const std::string> names) const {
  std::vector<uint16_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto found = find_column(name);
    if (!found) return fail(SqlError::column_not_found(name));
    out.push_back(*found);
  }
  return out;
}

}  // namespace dz::sql
