// pg_timezone_names and pg_timezone_abbrevs: the zones of the time-zone
// database at the scan's instant (the system clock, read once), in the
// database's list order. Names the database lists but cannot load are
// skipped; an abbreviation is listed once, with the first zone using it.
#include <atomic>
#include <chrono>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "datetime/tz_handle.hpp"
#include "date/tz.h"
#include "sql/system/scan_frame.hpp"
#include "sql/system/system_tables.hpp"

namespace dz::sql {

namespace {

std::atomic<bool> g_instant_pinned{false};
std::atomic<int64_t> g_pinned_instant{0};

}  // namespace

void pin_zone_scan_instant_for_testing(std::optional<int64_t> unix_seconds) {
  g_pinned_instant.store(unix_seconds.value_or(0));
  g_instant_pinned.store(unix_seconds.has_value());
}

namespace system {

namespace {

constexpr std::string_view kNameColumns[] = {"name", "utc_offset", "is_dst"};
constexpr std::string_view kAbbrevColumns[] = {"abbrev", "utc_offset", "is_dst"};

int64_t scan_instant() {
  if (g_instant_pinned.load()) return g_pinned_instant.load();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The offset never folds into days.
Value offset_interval(int32_t seconds) { return Value::interval(0, 0, int64_t{seconds} * 1'000'000); }

// Calls `row(name, rule)` for every listed zone that loads, in list order,
// polling before every 64th listed name.
template <class OnZone>
Result<void, SqlError> for_each_zone(const CancelFlag* cancel, OnZone&& on_zone) {
  const int64_t instant = scan_instant();
  const date::tzdb& db = date::get_tzdb();
  uint64_t step = 0;
  for (const date::time_zone& zone : db.zones) {
    DZ_CHECK(poll_step(cancel, step++));
    const std::optional<datetime::TzHandle> handle = datetime::TzHandle::named(zone.name());
    if (!handle) continue;
    on_zone(zone.name(), handle->rule_at(instant));
  }
  return poll(cancel);
}

class PgTimezoneNames final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_names"; }
  std::span<const std::string_view> columns() const override { return kNameColumns; }

  Result<QueryResult, SqlError> scan(const Schema&, const CancelFlag* cancel) const override {
    DZ_CHECK(poll(cancel));
    QueryResult out{owned_columns(kNameColumns), {}};
    DZ_CHECK(for_each_zone(cancel, [&](std::string_view zone, const datetime::ZoneRule& rule) {
      out.rows.push_back(Row{text(zone), offset_interval(rule.offset), Value::boolean(rule.dst)});
    }));
    return out;
  }
};

class PgTimezoneAbbrevs final : public SystemTable {
 public:
  std::string_view name() const override { return "pg_timezone_abbrevs"; }
  std::span<const std::string_view> columns() const override { return kAbbrevColumns; }

  Result<QueryResult, SqlError> scan(const Schema&, const CancelFlag* cancel) const override {
    DZ_CHECK(poll(cancel));
    QueryResult out{owned_columns(kAbbrevColumns), {}};
    absl::flat_hash_set<std::string> seen;
    DZ_CHECK(for_each_zone(cancel, [&](std::string_view, const datetime::ZoneRule& rule) {
      if (!seen.insert(rule.abbrev).second) return;
      out.rows.push_back(Row{text(rule.abbrev), offset_interval(rule.offset), Value::boolean(rule.dst)});
    }));
    return out;
  }
};

}  // namespace

std::shared_ptr<SystemTable> make_pg_timezone_names() { return std::make_shared<PgTimezoneNames>(); }
std::shared_ptr<SystemTable> make_pg_timezone_abbrevs() { return std::make_shared<PgTimezoneAbbrevs>(); }

}  // namespace system
}  // namespace dz::sql
