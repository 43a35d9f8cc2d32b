#include "sql/select/json_table_source.hpp"

#include "sql/json/json_table.hpp"

namespace dz::sql {

namespace {

std::vector<JsonTableColumn> to_json_columns(const std::vector<JsonTableColumnDesc>& columns) {
  std::vector<JsonTableColumn> out;
  out.reserve(columns.size());
  for (const JsonTableColumnDesc& c : columns) {
    switch (c.kind) {
      case JsonTableColumnDesc::Kind::Ordinality: out.push_back(JsonTableColumn::ordinality(c.name)); break;
      case JsonTableColumnDesc::Kind::Named: out.push_back(JsonTableColumn::named(c.name, c.type, c.path, c.exists)); break;
      case JsonTableColumnDesc::Kind::Nested: out.push_back(JsonTableColumn::nested(c.path, to_json_columns(c.columns))); break;
    }
  }
  return out;
}

}  // namespace

Result<JsonRowSet, SqlError> eval_json_table_source(const Value& source, std::string_view root_path,
                                                    const std::vector<JsonTableColumnDesc>& columns,
                                                    const CancelFlag* cancel) {
  auto rows = DZ_TRY(open_json_table(source, root_path, to_json_columns(columns), cancel));
  return collect_json_rows(*rows);
}

}  // namespace dz::sql
