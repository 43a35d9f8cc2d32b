#include "sql/json/value_text.hpp"

#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {

Result<std::string, SqlError> json_value_display_text(const Value& v) {
  if (v.is(ValueKind::Text)) return std::string(v.as_text());
  auto format = value_conversion_hooks().format_text;
  if (format == nullptr) return fail(SqlError::unsupported("text form of " + v.data_type().display()));
  return format(v);
}

}  // namespace dz::sql
