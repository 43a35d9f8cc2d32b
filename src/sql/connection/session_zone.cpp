#include "sql/connection/session_zone.hpp"

#include <cstdlib>

#include "fmt/format.h"
#include "sql/datetime/zones.hpp"

namespace dz::sql {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at `i` (a malformed byte counts as itself).
char32_t decode_at(std::string_view s, size_t i, size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0u; };
  if (b < 0x80) return length = 1, b;
  if ((b >> 5) == 6 && i + 1 < s.size()) return length = 2, ((b & 0x1F) << 6) | cont(1);
  if ((b >> 4) == 14 && i + 2 < s.size()) return length = 3, ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  if ((b >> 3) == 30 && i + 3 < s.size()) {
    return length = 4, ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  return length = 1, b;
}

// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    if (!is_white_space(decode_at(s, start, n))) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t n = 0;
    const bool white = is_white_space(decode_at(s, i, n));
    i += n;
    if (!white) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

bool same_time_zone(const datetime::TzHandle& a, const datetime::TzHandle& b) {
  if (a.same_zone(b)) return true;
  using Kind = datetime::TzHandle::Kind;
  // The database's zone named "UTC" is the UTC handle under its own name.
  if ((a.kind() == Kind::Utc && b.kind() == Kind::Named) || (a.kind() == Kind::Named && b.kind() == Kind::Utc)) {
    return a.name() == b.name();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case datetime::TzHandle::Kind::Utc: return true;
    case datetime::TzHandle::Kind::Fixed: return a.offset_at(0) == b.offset_at(0);
    case datetime::TzHandle::Kind::Named: return a.name() == b.name();
  }
  return false;
}

std::string offset_zone_name(int32_t seconds) {
  const int64_t a = std::llabs(static_cast<int64_t>(seconds));
  std::string name = fmt::format("{}{:02}:{:02}", seconds >= 0 ? '+' : '-', a / 3600, (a % 3600) / 60);
  if (a % 60 != 0) name += fmt::format(":{:02}", a % 60);
  return name;
}

Result<SessionZone, SqlError> resolve_session_zone(const TimeZoneSetting& setting) {
  SessionZone out;
  switch (setting.kind) {
    case TimeZoneSetting::Kind::Default:
    case TimeZoneSetting::Kind::Local: break;
    case TimeZoneSetting::Kind::Named:
      out.zone = DZ_TRY(parse_time_zone(setting.name));
      out.name = std::string(trim_white_space(setting.name));
      break;
    case TimeZoneSetting::Kind::OffsetSeconds:
      out.zone = DZ_TRY(fixed_offset_time_zone(setting.seconds));
      out.name = offset_zone_name(setting.seconds);
      break;
  }
  return out;
}

Result<datetime::CivilDate, SqlError> session_date_at(SessionZone& zone, int64_t micros) {
  if (zone.date_cache && zone.date_cache->first == micros) return zone.date_cache->second;
  const LocalParts parts = DZ_TRY(local_parts_in_zone(micros, zone.zone));
  const datetime::CivilDate date = datetime::civil_from_days(parts.days);
  zone.date_cache.emplace(micros, date);
  return date;
}

}  // namespace dz::sql
