// information_schema.triggers: one row per trigger and event, triggers by
// (table, name), events in stored order. action_order numbers the rows that
// share table, event, timing and orientation, disabled triggers included.
#include <array>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "sql/system/system_tables.hpp"
#include "sql/system/triggers_by_table.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {
    "trigger_catalog",     "trigger_schema",        "trigger_name",
    "event_manipulation",  "event_object_catalog",  "event_object_schema",
    "event_object_table",  "action_order",          "action_condition",
    "action_statement",    "action_orientation",    "action_timing",
    "action_reference_old_table", "action_reference_new_table", "action_reference_old_row",
    "action_reference_new_row",   "created"};

std::string_view event_text(TriggerEvent::Kind k) {
  switch (k) {
    case TriggerEvent::Kind::Insert: return "INSERT";
    case TriggerEvent::Kind::Update: return "UPDATE";
    case TriggerEvent::Kind::Delete: return "DELETE";
  }
  return "INSERT";
}

std::string_view timing_text(TriggerTiming t) {
  switch (t) {
    case TriggerTiming::Before: return "BEFORE";
    case TriggerTiming::After: return "AFTER";
    case TriggerTiming::InsteadOf: return "INSTEAD OF";
  }
  return "BEFORE";
}

std::string_view orientation_text(TriggerGranularity g) {
  return g == TriggerGranularity::ForEachStatement ? "STATEMENT" : "ROW";
}

Value optional_text(const std::optional<std::string>& s) { return s ? text(*s) : Value::null(); }

class InformationSchemaTriggers final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.triggers"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    const std::vector<const TriggerDef*> triggers = DZ_TRY(triggers_by_table(schema, cancel));
    QueryResult out{owned_columns(kColumns), {}};
    // Keyed by (table, event, timing, orientation); the texts are borrowed.
    absl::flat_hash_map<std::array<std::string_view, 4>, int64_t> orders;
    for (const TriggerDef* t : triggers) {
      const std::string_view timing = timing_text(t->timing);
      const std::string_view orientation = orientation_text(t->granularity);
      for (const TriggerEvent& event : t->events) {
        DZ_CHECK(poll_step(cancel, out.rows.size()));
        const std::string_view manipulation = event_text(event.kind);
        const int64_t order = ++orders[{t->target, manipulation, timing, orientation}];
        const std::optional<std::string> none;
        const std::optional<std::string>& old_table = t->referencing ? t->referencing->old_table_alias : none;
        const std::optional<std::string>& new_table = t->referencing ? t->referencing->new_table_alias : none;
        out.rows.push_back(Row{text(kCatalogName), text(kSchemaName), text(t->name), text(manipulation),
                               text(kCatalogName), text(kSchemaName), text(t->target), Value::integer(order),
                               optional_text(t->when_sql), text(t->body_sql), text(orientation), text(timing),
                               optional_text(old_table), optional_text(new_table), Value::null(), Value::null(),
                               Value::timestamp(static_cast<int64_t>(t->created))});
      }
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_information_schema_triggers() { return std::make_shared<InformationSchemaTriggers>(); }

}  // namespace dz::sql::system
