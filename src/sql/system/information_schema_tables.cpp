// information_schema.tables: one row per base table, view and materialized
// view. A table that stores a materialized view's rows is listed once, as
// the materialized view.
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {"table_catalog", "table_schema", "table_name", "table_type"};

class InformationSchemaTables final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.tables"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    DZ_CHECK(poll(cancel));
    QueryResult out{owned_columns(kColumns), {}};
    uint64_t step = 0;
    auto add = [&](std::string_view name, std::string_view type) {
      out.rows.push_back(Row{text(kCatalogName), text(kSchemaName), text(name), text(type)});
    };
    for (const auto& [key, table] : schema.tables) {
      DZ_CHECK(poll_step(cancel, step++));
      if (schema.matview(table.name) == nullptr) add(table.name, "BASE TABLE");
    }
    for (std::string_view view : collect_view_names(schema.views)) {
      DZ_CHECK(poll_step(cancel, step++));
      add(view, "VIEW");
    }
    for (const auto& [key, matview] : schema.matviews) {
      DZ_CHECK(poll_step(cancel, step++));
      add(matview.name, "MATERIALIZED VIEW");
    }
    DZ_CHECK(poll(cancel));
    // Equal names keep the walk's order: tables, views, materialized views.
    out.rows = DZ_TRY(sort_refs(
        std::move(out.rows),
        [](const Row& a, const Row& b) { return compare_bytes(a[2].as_text(), b[2].as_text()); }, cancel));
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_information_schema_tables() { return std::make_shared<InformationSchemaTables>(); }

}  // namespace dz::sql::system
