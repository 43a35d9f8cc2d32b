#include "sql/json/row_source.hpp"

namespace dz::sql {

Result<JsonRowSet, SqlError> collect_json_rows(JsonRowSource& source) {
  JsonRowSet out;
  out.column_names = source.column_names();
  for (;;) {
    std::optional<Row> row = DZ_TRY(source.next());
    if (!row) return out;
    out.rows.push_back(std::move(*row));
  }
}

}  // namespace dz::sql
