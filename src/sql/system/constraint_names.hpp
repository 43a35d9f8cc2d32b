// The names information_schema shows for a table's constraints. A
// constraint keeps the name its definition gave it; the others get names
// made up from the current table and column names, recomputed on every
// scan, so a rename renames them and the same catalog always shows the
// same names.
#pragma once

#include <string>
#include <vector>

#include "sql/schema/table_schema.hpp"

namespace dz::sql::system {

// "{table}_pkey".
std::string primary_key_name(const TableSchema& table);
// The check's name, else "{table}_check".
std::string table_check_name(const TableSchema& table, const TableCheckConstraint& check);
// The column's check name, else "{table}_{column}_check".
std::string column_check_name(const TableSchema& table, const ColumnDef& column);

// One name per foreign key, in definition order: the key's own name, else
// "{table}_fkey" for the first unnamed key and "{table}_fkey1",
// "{table}_fkey2", ... for the later ones, each skipping the names the
// table's other constraints show, so that the rows of two keys can be told
// apart. A table with a single unnamed key keeps "{table}_fkey".
std::vector<std::string> foreign_key_names(const TableSchema& table);

}  // namespace dz::sql::system
