// information_schema.columns: one row per column of every table of the
// table map (views and materialized views add none of their own).
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {"table_catalog", "table_schema",   "table_name",  "column_name",
                                         "ordinal_position", "column_default", "is_nullable", "data_type"};

// The type's name without its parameters: VECTOR(3) is "VECTOR".
std::string_view type_name(const DataType& type) {
  switch (type.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return "INTEGER";
    case ValueKind::Real: return "REAL";
    case ValueKind::Text: return "TEXT";
    case ValueKind::Blob: return "BLOB";
    case ValueKind::Boolean: return "BOOLEAN";
    case ValueKind::Time: return "TIME";
    case ValueKind::Date: return "DATE";
    case ValueKind::Timestamp: return "TIMESTAMP";
    case ValueKind::Interval: return "INTERVAL";
    case ValueKind::Json: return "JSON";
    case ValueKind::Jsonb: return "JSONB";
    case ValueKind::TsVector: return "TSVECTOR";
    case ValueKind::TsQuery: return "TSQUERY";
    case ValueKind::Array: return "ARRAY";
    case ValueKind::Vector: return "VECTOR";
  }
  return "NULL";
}

class InformationSchemaColumns final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.columns"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    const std::vector<const TableSchema*> tables = DZ_TRY(tables_by_name(schema, cancel));
    QueryResult out{owned_columns(kColumns), {}};
    uint64_t step = 0;
    for (const TableSchema* table : tables) {
      for (const ColumnDef& column : table->columns) {
        DZ_CHECK(poll_step(cancel, step++));
        out.rows.push_back(Row{text(kCatalogName), text(kSchemaName), text(table->name), text(column.name),
                               Value::integer(int64_t{column.position} + 1),
                               column.default_sql ? text(*column.default_sql) : Value::null(),
                               text(column.nullable ? "YES" : "NO"), text(type_name(column.data_type))});
      }
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_information_schema_columns() { return std::make_shared<InformationSchemaColumns>(); }

}  // namespace dz::sql::system
