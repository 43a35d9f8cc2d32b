#include "sql/datetime/zones.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "datetime/civil.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

using datetime::TzHandle;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

// The seconds east of UTC an ISO-8601 offset text names, or nothing when it
// is malformed.
std::optional<int32_t> read_iso_offset(std::string_view t) {
  const int sign = t[0] == '-' ? -1 : 1;
  std::string_view rest = t.substr(1);
  int h = 0, m = 0, s = 0;
  if (rest.find(':') != std::string_view::npos) {
    std::string_view parts[4];
    size_t n = 0;
    while (true) {
      const size_t colon = rest.find(':');
      if (n == 3) return std::nullopt;
      parts[n++] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (n < 2 || n > 3) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      if (!all_digits(parts[i]) || parts[i].size() > 9) return std::nullopt;
    }
    h = to_int(parts[0]);
    m = to_int(parts[1]);
    s = n == 3 ? to_int(parts[2]) : 0;
  } else {
    if (!all_digits(rest) || (rest.size() != 2 && rest.size() != 4)) return std::nullopt;
    h = to_int(rest.substr(0, 2));
    m = rest.size() == 4 ? to_int(rest.substr(2, 2)) : 0;
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60 + s);
}

std::string render_offset(int32_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int64_t a = seconds < 0 ? -static_cast<int64_t>(seconds) : seconds;
  char buf[32];
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a % 3600 / 60), static_cast<long long>(a % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a % 3600 / 60));
  }
  return buf;
}

struct Slots {
  std::optional<TzHandle> zone;
  std::optional<int64_t> clock;
  std::optional<int64_t> statement_ts;
};
thread_local Slots t_slots;

}  // namespace

Result<TzHandle, SqlError> fixed_offset_time_zone(int32_t seconds) {
  if (seconds > -57600 && seconds < 57600) {
    if (seconds == 0) return TzHandle::utc();
    return *TzHandle::fixed(seconds);
  }
  return fail(SqlError::invalid_timezone("UTC offset " + render_offset(seconds) +
                                         " is outside PostgreSQL's -15:59:59..+15:59:59 range"));
}

Result<TzHandle, SqlError> parse_time_zone(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (!t.empty()) {
    if (auto zone = TzHandle::named(t)) return *zone;
  }
  const std::string lower = ascii_lower(t);
  if (lower == "z" || lower == "utc") return TzHandle::utc();
  if (t.size() > 1 && (t[0] == '+' || t[0] == '-')) {
    if (auto off = read_iso_offset(t)) {
      auto zone = fixed_offset_time_zone(*off);
      if (!zone) return fail(SqlError::invalid_timezone(std::string(t) + ": " + zone.error().display()));
      return zone;
    }
  }
  if (lower.size() > 3 && (lower.starts_with("utc+") || lower.starts_with("utc-") || lower.starts_with("gmt+") ||
                           lower.starts_with("gmt-"))) {
    return fail(SqlError::invalid_timezone(
        std::string(t) + ": ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"));
  }
  return fail(SqlError::invalid_timezone(std::string(t) + ": not a recognized IANA name or ISO-8601 offset"));
}

void set_datetime_session_time_zone(std::optional<TzHandle> zone) { t_slots.zone = std::move(zone); }
const std::optional<TzHandle>& datetime_session_time_zone() { return t_slots.zone; }

void set_statement_clock(std::optional<int64_t> micros) { t_slots.clock = micros; }
std::optional<int64_t> statement_clock_slot() { return t_slots.clock; }
void set_statement_timestamp(std::optional<int64_t> micros) { t_slots.statement_ts = micros; }
std::optional<int64_t> statement_timestamp_slot() { return t_slots.statement_ts; }

int64_t wall_clock_micros() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const int64_t secs = datetime::floor_div(ns, 1'000'000'000);
  const int64_t rest = ns - secs * 1'000'000'000;
  return secs * 1'000'000 + rest / 1000;
}

int64_t statement_clock_now() { return t_slots.clock ? *t_slots.clock : wall_clock_micros(); }

std::string instant_range_reason(int64_t micros) {
  return "instant " + std::to_string(micros) + " microseconds is outside the supported range of years -9999..9999";
}

Result<LocalParts, SqlError> local_parts_in_zone(int64_t micros, const TzHandle& zone) {
  if (!dt::instant_in_range(micros)) return fail(SqlError::invalid_timestamp_literal(instant_range_reason(micros)));
  const int64_t secs = datetime::floor_div(micros, dt::kMicrosPerSecond);
  const int64_t local = micros + static_cast<int64_t>(zone.offset_at(secs)) * dt::kMicrosPerSecond;
  return LocalParts{datetime::floor_div(local, dt::kMicrosPerDay), datetime::floor_mod(local, dt::kMicrosPerDay)};
}

Result<LocalParts, SqlError> local_date_time_parts(int64_t micros) {
  const auto& zone = t_slots.zone;
  if (!zone) return local_parts_in_zone(micros, TzHandle::utc());
  return local_parts_in_zone(micros, *zone);
}

Result<int32_t, SqlError> current_local_date() {
  const LocalParts p = DZ_TRY(local_date_time_parts(statement_clock_now()));
  return static_cast<int32_t>(p.days);
}

Result<int64_t, SqlError> current_local_time() {
  const LocalParts p = DZ_TRY(local_date_time_parts(statement_clock_now()));
  return p.micros;
}

Result<int64_t, SqlError> current_local_timestamp() {
  const LocalParts p = DZ_TRY(local_date_time_parts(statement_clock_now()));
  auto day_micros = dt::checked_mul(p.days, dt::kMicrosPerDay);
  auto total = day_micros ? dt::checked_add(*day_micros, p.micros) : std::nullopt;
  if (!total || dt::is_infinite_timestamp(*total)) return fail(SqlError::invalid_value("timestamp out of range"));
  return *total;
}

int64_t local_to_utc_seconds(const TzHandle& zone, int64_t local_seconds) {
  const datetime::LocalResolution r = zone.resolve_local(local_seconds);
  switch (r.kind) {
    case datetime::LocalResolution::Kind::Unique: return local_seconds - r.before;
    case datetime::LocalResolution::Kind::Gap: return local_seconds - r.before;
    case datetime::LocalResolution::Kind::Fold: return local_seconds - std::max(r.before, r.after);
  }
  return local_seconds - r.before;
}

}  // namespace dz::sql
