// A path datetime value: its canonical text and its kind.
#pragma once

#include <cstdint>
#include <string>

namespace dz::jsonpath {

enum class DateTimeKind : uint8_t { Date, Time, TimeTz, Timestamp, TimestampTz };

// "date", "time", "timetz", "timestamp", "timestamptz".
const char* kind_name(DateTimeKind kind);

struct DateTimeValue {
  std::string text;
  DateTimeKind kind = DateTimeKind::Date;
  bool operator==(const DateTimeValue&) const = default;
};

}  // namespace dz::jsonpath
