#include "sql/select/json_table_source.hpp"

#include "sql/json/json_table.hpp"

namespace dz::sql {

Result<JsonRowSet, SqlError> eval_json_table_source(const Value& source, std::string_view root_path,
                                                    const std::vector<JsonTableColumn>& columns,
                                                    const CancelFlag* cancel) {
  auto rows = DZ_TRY(open_json_table(source, root_path, columns, cancel));
  return collect_json_rows(*rows);
}

}  // namespace dz::sql
