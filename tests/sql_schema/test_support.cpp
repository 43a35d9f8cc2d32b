#include "test_support.hpp"

#include <stdexcept>

#include "sql/schema/column_layout.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql::testing {

Expr parse_test_expr(std::string_view sql) {
  auto r = parse_expression_sql(sql);
  if (!r) throw std::runtime_error("test expression does not parse: " + std::string(sql) + ": " + r.error().display());
  return std::move(*r);
}

ColumnDef column(std::string name, DataType type, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

ColumnDef with_default(ColumnDef c, std::string sql) {
  c.default_expr = Box<Expr>(parse_test_expr(sql));
  c.default_sql = std::move(sql);
  return c;
}

ColumnDef generated(ColumnDef c, std::string sql, GeneratedKind kind) {
  c.generated_expr = Box<Expr>(parse_test_expr(sql));
  c.generated_sql = std::move(sql);
  c.generated_kind = kind;
  return c;
}

ColumnDef collated(ColumnDef c, Collation collation) {
  c.collation = collation;
  return c;
}

IndexDef plain_index(std::string name, std::vector<uint16_t> positions, bool unique,
                     std::vector<Collation> collations) {
  IndexDef idx;
  idx.name = std::move(name);
  idx.unique = unique;
  for (size_t i = 0; i < positions.size(); ++i) {
    idx.keys.emplace_back(ColumnKey{positions[i], i < collations.size() ? collations[i] : Collation::Binary});
  }
  return idx;
}

TableSchema make_table(std::string name, std::vector<ColumnDef> columns, std::vector<uint16_t> pk,
                       std::vector<IndexDef> indexes, std::vector<uint16_t> dropped) {
  TableSchema t;
  t.name = std::move(name);
  for (size_t i = 0; i < columns.size(); ++i) columns[i].position = static_cast<uint16_t>(i);
  t.columns = std::move(columns);
  t.primary_key = std::move(pk);
  t.indexes = std::move(indexes);
  t.dropped_positions = std::move(dropped);
  auto built = build_column_layout(std::move(t));
  if (!built) throw std::runtime_error(built.error().display());
  return std::move(*built);
}

}  // namespace dz::sql::testing

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"

namespace dz::sql::testing {

StoredEntry stored_entry(const TableSchema& table, const std::vector<Value>& full_row) {
  std::vector<Value> key_values;
  for (uint16_t p : table.primary_key) key_values.push_back(full_row[p]);
  std::vector<Value> cells(table.physical_to_logical.size());
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    const size_t p = table.value_columns[v];
    if (!table.columns[p].is_virtual()) cells[table.value_physical_positions[v]] = full_row[p];
  }
  auto row = encode_row(cells);
  if (!row) throw std::runtime_error(row.error().display());
  return StoredEntry{encode_key(key_values), std::move(*row)};
}

}  // namespace dz::sql::testing
