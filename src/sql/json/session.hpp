// The JSON session slot: per thread, empty or the session's time zone with
// today's date in it at the statement clock. SQL/JSON paths prepared while it
// is filled carry both; outside a session paths use UTC and the wall clock.
#pragma once

#include <optional>

#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"

namespace dz::sql {

struct JsonSession {
  datetime::TzHandle zone;
  datetime::CivilDate date;
};

// Replaces this thread's slot content (dropping the previous one).
void set_json_session_time_zone(std::optional<JsonSession> session);
// This thread's slot content.
const std::optional<JsonSession>& json_session_time_zone();

// Fills the slot for a scope and puts the previous content back when the
// scope ends, on every path out of it.
class JsonSessionScope {
 public:
  explicit JsonSessionScope(std::optional<JsonSession> session);
  ~JsonSessionScope();
  JsonSessionScope(const JsonSessionScope&) = delete;
  JsonSessionScope& operator=(const JsonSessionScope&) = delete;

 private:
  std::optional<JsonSession> saved_;
};

}  // namespace dz::sql
