// The display text of a SQL value where a JSON function needs it (member
// names from non-TEXT keys, date/time values inside documents). The text form
// belongs to the evaluator, which installs it with the value conversion hooks.
#pragma once

#include <string>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// TEXT gives its own text; every other kind the installed text form, or
// Unsupported "text form of {}" when none is installed.
Result<std::string, SqlError> json_value_display_text(const Value& v);

}  // namespace dz::sql
