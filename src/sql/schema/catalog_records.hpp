// The records of "_triggers", "_views" and "_matviews": each keyed by the
// folded definition name, each starting with definition version 1. The SQL
// texts inside are parsed where they are used, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct TriggerDef {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEvent> events;
  std::string target;
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::string body_sql;
  bool enabled = true;
  uint64_t created = 0;  // microseconds since the Unix epoch
};

struct ViewDef {
  std::string name;
  std::string sql;
  std::vector<std::string> column_aliases;
};

struct MatviewDef {
  std::string name;
  std::string definition;
  std::string backing_table;
  bool populated = false;
  uint64_t created = 0;
};

Result<std::vector<uint8_t>, SqlError> encode_trigger_def(const TriggerDef& def);
Result<std::vector<uint8_t>, SqlError> encode_view_def(const ViewDef& def);
Result<std::vector<uint8_t>, SqlError> encode_matview_def(const MatviewDef& def);

Result<TriggerDef, SqlError> decode_trigger_def(std::span<const uint8_t> record);
Result<ViewDef, SqlError> decode_view_def(std::span<const uint8_t> record);
Result<MatviewDef, SqlError> decode_matview_def(std::span<const uint8_t> record);

}  // namespace dz::sql
