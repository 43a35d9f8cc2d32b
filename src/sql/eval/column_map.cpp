#include "sql/eval/column_map.hpp"

#include "sql/parser/statement.hpp"

namespace dz::sql {

std::string str_to_ascii_lowercase(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

std::string str_to_ascii_uppercase(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

ColumnMap::ColumnMap(std::span<const Column> columns) {
  for (const Column& c : columns) add(c.name, c.collation);
}

ColumnMap::ColumnMap(std::span<const ColumnSpec> columns) {
  for (const ColumnSpec& c : columns) add(c.name, c.collation);
}

void ColumnMap::insert(Map& map, std::string_view key, size_t index) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::string(key), Entry{index, false});
  } else {
    it->second.ambiguous = true;
  }
}

void ColumnMap::add(std::string_view name, Collation collation) {
  const size_t index = collations_.size();
  const std::string full = str_to_ascii_lowercase(name);
  insert(full_, full, index);
  const size_t dot = full.rfind('.');
  insert(short_, dot == std::string::npos ? std::string_view(full) : std::string_view(full).substr(dot + 1), index);
  collations_.push_back(static_cast<uint8_t>(collation));
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_collated_column_ = true;
}

Result<size_t, SqlError> ColumnMap::resolve(std::string_view name) const {
  auto it = full_.find(name);
  if (it == full_.end()) {
    it = short_.find(name);
    if (it == short_.end()) return fail(SqlError::column_not_found(std::string(name)));
  }
  if (it->second.ambiguous) return fail(SqlError::ambiguous_column(std::string(name)));
  return it->second.index;
}

Result<size_t, SqlError> ColumnMap::resolve_qualified(std::string_view table, std::string_view column) const {
  std::string key;
  key.reserve(table.size() + 1 + column.size());
  key.append(table).append(".").append(column);
  auto it = full_.find(std::string_view(key));
  if (it == full_.end()) it = full_.find(column);
  if (it != full_.end()) {
    if (it->second.ambiguous) return fail(SqlError::ambiguous_column(key));
    return it->second.index;
  }
  it = short_.find(column);
  if (it != short_.end() && !it->second.ambiguous) return it->second.index;
  return fail(SqlError::column_not_found(key));
}

}  // namespace dz::sql
