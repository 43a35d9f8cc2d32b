// How a DDL statement's table name finds the stored table: a materialized
// view's name is not a table, a TEMP name leads to its internal table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/ddl/ddl_scope.hpp"

namespace dz::sql::ddl {

struct NamedTable {
  const TableSchema* table = nullptr;
  std::optional<std::string> temp_alias;  // folded TEMP name that led here
};

// The user table the name denotes; nothing when none. A materialized view's
// name is refused ("is not a table").
Result<std::optional<NamedTable>, SqlError> find_user_table(const Schema& schema, std::string_view name);

// The same, TableNotFound (the name as written) when absent.
Result<NamedTable, SqlError> user_table(const Schema& schema, std::string_view name);

}  // namespace dz::sql::ddl
