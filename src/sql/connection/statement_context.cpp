#include "sql/connection/statement_context.hpp"

#include <vector>

#include "sql/datetime/zones.hpp"
#include "sql/eval/session.hpp"

namespace dz::sql {

StatementContextScope::StatementContextScope(const StatementContext& c)
    : zone_(datetime_session_time_zone()),
      statement_micros_(statement_timestamp_slot()),
      transaction_micros_(statement_clock_slot()),
      json_(json_session_time_zone()) {
  set_datetime_session_time_zone(c.zone);
  set_statement_timestamp(c.statement_micros);
  if (c.transaction_micros) {
    set_statement_clock(*c.transaction_micros);
    transaction_installed_ = true;
  }
  set_json_session_time_zone(c.json);
  // Two empty parameter lists leave the slot untouched: most statements
  // have none, and a nested statement keeps its caller's otherwise.
  if (!c.params.empty() || !thread_parameters().empty()) {
    params_ = thread_parameters();
    set_thread_parameters(std::vector<Value>(c.params.begin(), c.params.end()));
  }
}

StatementContextScope::~StatementContextScope() {
  if (params_) set_thread_parameters(std::move(*params_));
  set_json_session_time_zone(std::move(json_));
  if (transaction_installed_) set_statement_clock(transaction_micros_);
  set_statement_timestamp(statement_micros_);
  set_datetime_session_time_zone(std::move(zone_));
}

}  // namespace dz::sql
