// pg_matviews: every materialized view by name, with whether its storage
// table has an index and whether it was ever filled.
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {"schemaname", "matviewname", "matviewowner", "tablespace",
                                         "hasindexes", "ispopulated", "definition"};

class PgMatviews final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_matviews"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    DZ_CHECK(poll(cancel));
    std::vector<const MatviewDef*> refs;
    refs.reserve(schema.matviews.size());
    for (const auto& [key, def] : schema.matviews) refs.push_back(&def);
    refs = DZ_TRY(sort_refs(
        std::move(refs), [](const MatviewDef* a, const MatviewDef* b) { return compare_bytes(a->name, b->name); },
        cancel));
    QueryResult out{owned_columns(kColumns), {}};
    for (const MatviewDef* def : refs) {
      DZ_CHECK(poll_step(cancel, out.rows.size()));
      const TableSchema* storage = schema.table(def->backing_table);
      const bool has_indexes = storage != nullptr && !storage->indexes.empty();
      out.rows.push_back(Row{text(kSchemaName), text(def->name), text(kCatalogName), Value::null(),
                             Value::boolean(has_indexes), Value::boolean(def->populated), text(def->definition)});
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_pg_matviews() { return std::make_shared<PgMatviews>(); }

}  // namespace dz::sql::system
