// vantrel_triggers_status: every trigger with its table and enabled flag.
#include "sql/system/system_tables.hpp"
#include "sql/system/triggers_by_table.hpp"

namespace dz::sql::system {

namespace {

constexpr std::string_view kColumns[] = {"trigger_name", "table_name", "enabled"};

class VantrelTriggersStatus final : public SystemTable {
 public:
  std::string_view name() const override { return "vantrel_triggers_status"; }
  std::span<const std::string_view> columns() const override { return kColumns; }

  Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const override {
    const std::vector<const TriggerDef*> triggers = DZ_TRY(triggers_by_table(schema, cancel));
    QueryResult out{owned_columns(kColumns), {}};
    for (const TriggerDef* t : triggers) {
      DZ_CHECK(poll_step(cancel, out.rows.size()));
      out.rows.push_back(Row{text(t->name), text(t->target), Value::boolean(t->enabled)});
    }
    DZ_CHECK(poll(cancel));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_vantrel_triggers_status() { return std::make_shared<VantrelTriggersStatus>(); }

}  // namespace dz::sql::system
