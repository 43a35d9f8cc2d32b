// The session time zone of a connection: the name the session set, the
// resolved zone and a one-entry cache of the civil date at an instant; and
// the copies an explicit transaction keeps so that COMMIT keeps a plain SET
// TIME ZONE while ROLLBACK undoes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct SessionZone {
  std::optional<std::pair<int64_t, datetime::CivilDate>> date_cache;
  std::string name = "UTC";
  datetime::TzHandle zone = datetime::TzHandle::utc();
};

struct SavedSessionZone {
  SessionZone rollback_zone;  // the session zone at BEGIN
  SessionZone commit_zone;    // the session-level zone that survives COMMIT
};

// Equal zones: same kind and the same offset or database name. Handles made
// separately for one fixed offset are equal here.
bool same_time_zone(const datetime::TzHandle& a, const datetime::TzHandle& b);

// "+05:30", "-01:00", "+00:00:45": sign, hours and minutes, seconds only
// when not zero.
std::string offset_zone_name(int32_t seconds);

// The session zone a SET TIME ZONE setting asks for (name and zone), or the
// zone parser's error.
Result<SessionZone, SqlError> resolve_session_zone(const TimeZoneSetting& setting);

// The civil date of `micros` in the zone, from the cache when it holds this
// instant (the cache is refilled otherwise).
Result<datetime::CivilDate, SqlError> session_date_at(SessionZone& zone, int64_t micros);

}  // namespace dz::sql
