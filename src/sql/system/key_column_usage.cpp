// information_schema.key_column_usage: per table (by name bytes) one row per
// primary-key column in key order, then per foreign key one row per child
// column with the referenced table and column as written.
#include "sql/system/constraint_names.hpp"
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {
    "constraint_catalog", "constraint_schema", "constraint_name",       "table_catalog",         "table_schema",
    "table_name",         "column_name",       "ordinal_position",      "referenced_table_name", "referenced_column_name"};

class InformationSchemaKeyColumnUsage final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.key_column_usage"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    const std::vector<const TableSchema*> tables = DZ_TRY(tables_by_name(schema, cancel));
    QueryResult out{owned_columns(kColumns), {}};
    auto add = [&](std::string_view constraint, const TableSchema& t, uint16_t position, int64_t ordinal,
                   Value referenced_table, Value referenced_column) -> Result<void, SqlError> {
      DZ_CHECK(poll_step(cancel, out.rows.size()));
      out.rows.push_back(Row{text(kCatalogName), text(kSchemaName), text(constraint), text(kCatalogName),
                             text(kSchemaName), text(t.name), text(t.columns[position].name), Value::integer(ordinal),
                             std::move(referenced_table), std::move(referenced_column)});
      return {};
    };
    for (const TableSchema* t : tables) {
      if (!t->primary_key.empty()) {
        const std::string pkey = primary_key_name(*t);
        for (size_t k = 0; k < t->primary_key.size(); ++k) {
          DZ_CHECK(add(pkey, *t, t->primary_key[k], static_cast<int64_t>(k + 1), Value::null(), Value::null()));
        }
      }
      const std::vector<std::string> fk_names = foreign_key_names(*t);
      for (size_t f = 0; f < t->foreign_keys.size(); ++f) {
        const ForeignKeyConstraint& fk = t->foreign_keys[f];
        for (size_t i = 0; i < fk.columns.size(); ++i) {
          // A shorter referenced list reports the empty text, not NULL.
          Value referenced = text(i < fk.referred_columns.size() ? std::string_view(fk.referred_columns[i]) : "");
          DZ_CHECK(add(fk_names[f], *t, fk.columns[i], static_cast<int64_t>(i + 1), text(fk.foreign_table),
                       std::move(referenced)));
        }
      }
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_information_schema_key_column_usage() {
  return std::make_shared<InformationSchemaKeyColumnUsage>();
}

}  // namespace dz::sql::system
