// The POSIX TZ rule that closes a compiled zone file ("CET-1CEST,M3.5.0,
// M10.5.0/3"): it gives the zone's offsets after the last transition listed in
// the file. Zone files list transitions only up to 2037, so later instants
// (and the zone oracle's years up to 2100) need this rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::datetime {

struct PosixRule {
  struct Date {
    enum class Form : uint8_t { Julian1, Julian0, MonthWeekDay };
    Form form = Form::MonthWeekDay;
    int32_t day = 0;     // Jn: 1..365, n: 0..365, M: weekday 0..6 (Sunday 0)
    int32_t month = 0;   // M form: 1..12
    int32_t week = 0;    // M form: 1..5 (5 = last)
    int32_t time = 7200; // seconds after local midnight, may be negative or past 24h
  };
  std::string std_abbrev;
  int32_t std_offset = 0;  // east of UTC
  std::optional<std::string> dst_abbrev;
  int32_t dst_offset = 0;
  Date start;  // switch to daylight time, in standard local time
  Date end;    // switch back, in daylight local time
  bool has_rules = false;

  static std::optional<PosixRule> parse(std::string_view text);

  // One year's two transitions as Unix seconds: entering and leaving
  // daylight time.
  int64_t dst_start_utc(int64_t year) const;
  int64_t dst_end_utc(int64_t year) const;
};

// The footer line of a version 2+ zone file, or absent.
std::optional<std::string> read_zone_file_footer(const std::string& path);

}  // namespace dz::datetime
