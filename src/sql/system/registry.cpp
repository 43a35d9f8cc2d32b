// Registration of the nine system tables in every loaded Schema, and the
// catalog walks the scans share.
#include <atomic>
#include <memory>

#include "sql/schema/names.hpp"
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql {

void register_all_system_tables(Schema& schema) {
  using namespace system;
  const std::shared_ptr<SystemTable> tables[] = {
      make_pg_timezone_names(),
      make_pg_timezone_abbrevs(),
      make_information_schema_tables(),
      make_information_schema_columns(),
      make_information_schema_key_column_usage(),
      make_information_schema_table_constraints(),
      make_information_schema_triggers(),
      make_vantrel_triggers_status(),
      make_pg_matviews(),
  };
  for (const std::shared_ptr<SystemTable>& table : tables) {
    schema.system_tables.insert_or_assign(fold_name(table->name()), table);
  }
}

void install_system_tables() { install_system_table_registrar(&register_all_system_tables); }

std::vector<std::string_view> collect_view_names(const ViewMap& views) {
  std::vector<std::string_view> names;
  names.reserve(views.size());
  for (const auto& [key, view] : views) names.emplace_back(key);
  return names;
}

std::vector<const TableSchema*> collect_table_refs(const TableMap& tables) {
  std::vector<const TableSchema*> refs;
  refs.reserve(tables.size());
  for (const auto& [key, table] : tables) refs.push_back(&table);
  return refs;
}

namespace {
std::atomic<uint64_t> g_polls_until_trip{0};
}  // namespace

void trip_cancel_at_scan_poll_for_testing(uint64_t n) { g_polls_until_trip.store(n); }

namespace system {

void count_poll_for_testing(const CancelFlag& cancel) {
  uint64_t left = g_polls_until_trip.load(std::memory_order_relaxed);
  while (left != 0 && !g_polls_until_trip.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) cancel.cancel();
}

Result<std::vector<const TableSchema*>, SqlError> tables_by_name(const Schema& schema, const CancelFlag* cancel) {
  DZ_CHECK(poll(cancel));
  std::vector<const TableSchema*> refs = collect_table_refs(schema.tables);
  DZ_CHECK(poll(cancel));
  return sort_refs(
      std::move(refs), [](const TableSchema* a, const TableSchema* b) { return compare_bytes(a->name, b->name); },
      cancel);
}

}  // namespace system
}  // namespace dz::sql
