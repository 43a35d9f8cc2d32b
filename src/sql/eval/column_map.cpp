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
  // Room for every column before they are added one by one.
  collations_.reserve(columns.size());
  if (columns.size() <= kFlatLimit) {
    full_.flat.reserve(columns.size());
    short_.flat.reserve(columns.size());
  }
  for (const Column& c : columns) add(c.name, c.collation);
}

ColumnMap::ColumnMap(std::span<const ColumnSpec> columns) {
  collations_.reserve(columns.size());
  if (columns.size() <= kFlatLimit) {
    full_.flat.reserve(columns.size());
    short_.flat.reserve(columns.size());
  }
  for (const ColumnSpec& c : columns) add(c.name, c.collation);
}

const ColumnMap::Entry* ColumnMap::Keys::find(std::string_view key) const {
  if (hashed.empty()) {
    for (const auto& [k, e] : flat) {
      if (k.size() == key.size() && k == key) return &e;
    }
    return nullptr;
  }
  auto it = hashed.find(key);
  return it == hashed.end() ? nullptr : &it->second;
}

void ColumnMap::Keys::insert(std::string_view key, size_t index) {
  if (hashed.empty()) {
    for (auto& [k, e] : flat) {
      if (k == key) {
        e.ambiguous = true;
        return;
      }
    }
    flat.emplace_back(std::string(key), Entry{index, false});
    if (flat.size() > kFlatLimit) {
      for (auto& [k, e] : flat) hashed.emplace(std::move(k), e);
      flat.clear();
    }
    return;
  }
  auto it = hashed.find(key);
  if (it == hashed.end()) {
    hashed.emplace(std::string(key), Entry{index, false});
  } else {
    it->second.ambiguous = true;
  }
}

void ColumnMap::add(std::string_view name, Collation collation) {
  const size_t index = collations_.size();
  const std::string full = str_to_ascii_lowercase(name);
  full_.insert(full, index);
  const size_t dot = full.rfind('.');
  short_.insert(dot == std::string::npos ? std::string_view(full) : std::string_view(full).substr(dot + 1), index);
  collations_.push_back(static_cast<uint8_t>(collation));
  if (collation == Collation::NoCase || collation == Collation::Rtrim) has_collated_column_ = true;
}

Result<size_t, SqlError> ColumnMap::resolve(std::string_view name) const {
  const Entry* e = full_.find(name);
  if (e == nullptr) e = short_.find(name);
  if (e == nullptr) return fail(SqlError::column_not_found(std::string(name)));
  if (e->ambiguous) return fail(SqlError::ambiguous_column(std::string(name)));
  return e->index;
}

Result<size_t, SqlError> ColumnMap::resolve_qualified(std::string_view table, std::string_view column) const {
  std::string key;
  key.reserve(table.size() + 1 + column.size());
  key.append(table).append(".").append(column);
  const Entry* e = full_.find(key);
  if (e == nullptr) e = full_.find(column);
  if (e != nullptr) {
    if (e->ambiguous) return fail(SqlError::ambiguous_column(key));
    return e->index;
  }
  e = short_.find(column);
  if (e != nullptr && !e->ambiguous) return e->index;
  return fail(SqlError::column_not_found(key));
}

}  // namespace dz::sql
