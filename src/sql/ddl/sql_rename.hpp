// Renaming a column inside a stored expression text: the text is parsed,
// every column reference to the old name (ASCII case folded) is renamed and
// the text is printed again. Function, type and field names are untouched.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql::ddl {

Result<std::string, SqlError> rename_column_in_sql(std::string_view sql, std::string_view old_name,
                                                   std::string_view new_name);

}  // namespace dz::sql::ddl
