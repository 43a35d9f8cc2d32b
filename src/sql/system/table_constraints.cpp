// information_schema.table_constraints: per table (by name bytes) its
// primary key, foreign keys, table CHECKs, column CHECKs and unique indexes,
// in that order, under the names of constraint_names.hpp.
#include "sql/system/constraint_names.hpp"
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {"constraint_catalog", "constraint_schema", "constraint_name", "table_catalog",
                                         "table_schema",       "table_name",        "constraint_type"};

Row table_constraint_row(std::string_view constraint, std::string_view table, std::string_view type) {
  return Row{text(kCatalogName), text(kSchemaName), text(constraint), text(kCatalogName),
             text(kSchemaName),  text(table),       text(type)};
}

class InformationSchemaTableConstraints final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.table_constraints"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    const std::vector<const TableSchema*> tables = DZ_TRY(tables_by_name(schema, cancel));
    QueryResult out{owned_columns(kColumns), {}};
    // Every item counts a step, whether or not it adds a row.
    uint64_t step = 0;
    for (const TableSchema* t : tables) {
      DZ_CHECK(poll_step(cancel, step++));
      if (!t->primary_key.empty()) {
        out.rows.push_back(table_constraint_row(primary_key_name(*t), t->name, "PRIMARY KEY"));
      }
      for (const std::string& fk_name : foreign_key_names(*t)) {
        DZ_CHECK(poll_step(cancel, step++));
        out.rows.push_back(table_constraint_row(fk_name, t->name, "FOREIGN KEY"));
      }
      for (const TableCheckConstraint& check : t->check_constraints) {
        DZ_CHECK(poll_step(cancel, step++));
        out.rows.push_back(table_constraint_row(table_check_name(*t, check), t->name, "CHECK"));
      }
      for (const ColumnDef& column : t->columns) {
        DZ_CHECK(poll_step(cancel, step++));
        if (!column.check_expr) continue;
        out.rows.push_back(table_constraint_row(column_check_name(*t, column), t->name, "CHECK"));
      }
      for (const IndexDef& index : t->indexes) {
        DZ_CHECK(poll_step(cancel, step++));
        if (index.unique) out.rows.push_back(table_constraint_row(index.name, t->name, "UNIQUE"));
      }
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_information_schema_table_constraints() {
  return std::make_shared<InformationSchemaTableConstraints>();
}

}  // namespace dz::sql::system
