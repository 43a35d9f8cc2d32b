#include "sql/system/constraint_names.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace dz::sql::system {

std::string primary_key_name(const TableSchema& table) { return fmt::format("{}_pkey", table.name); }

std::string table_check_name(const TableSchema& table, const TableCheckConstraint& check) {
  return check.name ? *check.name : fmt::format("{}_check", table.name);
}

std::string column_check_name(const TableSchema& table, const ColumnDef& column) {
  return column.check_name ? *column.check_name : fmt::format("{}_{}_check", table.name, column.name);
}

std::vector<std::string> foreign_key_names(const TableSchema& table) {
  if (table.foreign_keys.empty()) return {};
  // Every name the table's other constraints show, whether given or made up.
  std::unordered_set<std::string> shown;
  if (!table.primary_key.empty()) shown.insert(primary_key_name(table));
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (fk.name) shown.insert(*fk.name);
  }
  for (const TableCheckConstraint& check : table.check_constraints) shown.insert(table_check_name(table, check));
  for (const ColumnDef& column : table.columns) {
    if (column.check_expr) shown.insert(column_check_name(table, column));
  }
  for (const IndexDef& index : table.indexes) {
    if (index.unique) shown.insert(index.name);
  }

  const std::string base = fmt::format("{}_fkey", table.name);
  std::vector<std::string> names;
  names.reserve(table.foreign_keys.size());
  uint64_t suffix = 0;
  for (const ForeignKeyConstraint& fk : table.foreign_keys) {
    if (fk.name) {
      names.push_back(*fk.name);
      continue;
    }
    std::string name = base;
    while (shown.contains(name)) name = base + std::to_string(++suffix);
    shown.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace dz::sql::system
