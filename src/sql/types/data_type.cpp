#include "sql/types/data_type.hpp"

#include <array>
#include <string_view>

#include "sql/types/collation.hpp"

namespace dz::sql {

namespace {

constexpr std::array<const char*, kValueKindCount> kKindNames = {
    "Null", "Integer", "Real",      "Text",     "Blob",    "Boolean", "Time",  "Date",
    "Timestamp", "Interval", "Json", "Jsonb", "TsVector", "TsQuery", "Array", "Vector"};

constexpr std::array<const char*, kValueKindCount> kSqlNames = {
    "NULL", "INTEGER", "REAL",  "TEXT",  "BLOB",     "BOOLEAN", "TIME",  "DATE",
    "TIMESTAMP", "INTERVAL", "JSON", "JSONB", "TSVECTOR", "TSQUERY", "ARRAY", "VECTOR"};

}  // namespace

const char* value_kind_name(ValueKind kind) {
  auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "Unknown";
}

std::string DataType::display() const {
  if (tag_ >= kSqlNames.size()) return "UNKNOWN(" + std::to_string(tag_) + ")";
  if (is(ValueKind::Vector)) return "VECTOR(" + std::to_string(dim_) + ")";
  return kSqlNames[tag_];
}

std::string DataType::debug() const {
  if (tag_ >= kKindNames.size()) return "Unknown(" + std::to_string(tag_) + ")";
  if (is(ValueKind::Vector)) return "Vector { dim: " + std::to_string(dim_) + " }";
  return kKindNames[tag_];
}

std::string_view collation_name(Collation c) {
  switch (c) {
    case Collation::Binary: return "BINARY";
    case Collation::NoCase: return "NOCASE";
    case Collation::Rtrim: return "RTRIM";
    case Collation::IntervalLength: return "INTERVAL_LENGTH";
  }
  return "UNKNOWN";
}

}  // namespace dz::sql
