#include "sql/ddl/table_names.hpp"

#include "sql/schema/names.hpp"

namespace dz::sql::ddl {

Result<std::optional<NamedTable>, SqlError> find_user_table(const Schema& schema, std::string_view name) {
  const std::string folded = fold_name(name);
  if (schema.matviews.contains(folded)) {
    return fail(SqlError::invalid_value("'" + std::string(name) +
                                        "' is not a table; use the MATERIALIZED VIEW statements"));
  }
  if (auto temp = schema.temp_aliases.find(folded); temp != schema.temp_aliases.end()) {
    auto it = schema.tables.find(fold_name(temp->second));
    if (it != schema.tables.end()) return NamedTable{&it->second, folded};
  }
  auto it = schema.tables.find(folded);
  if (it == schema.tables.end()) return std::optional<NamedTable>();
  return NamedTable{&it->second, std::nullopt};
}

Result<NamedTable, SqlError> user_table(const Schema& schema, std::string_view name) {
  std::optional<NamedTable> found = DZ_TRY(find_user_table(schema, name));
  if (!found) return fail(SqlError::table_not_found(std::string(name)));
  return *found;
}

}  // namespace dz::sql::ddl
