// Services of layers above the parser that the conversion needs: text search
// configuration names, the volatile-call test and the fixed-offset time zone
// range check. Each has a built-in form with the documented behaviour; the
// owning layer may install its own at start-up, before any statement is
// parsed. The literal parsers (DATE, TIME, TIMESTAMP, INTERVAL, JSON, JSONB)
// come from the value conversion hooks of sql/types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct ConvertServices {
  // A text search configuration name to its id (0 simple, 1 english).
  Result<uint8_t, SqlError> (*ts_config_parse)(std::string_view name) = nullptr;
  // Whether a call (upper-case name, arguments) gives a new value per call.
  bool (*is_volatile_call)(std::string_view upper_name, const std::vector<Expr>& args) = nullptr;
  // Accepts a UTC offset in seconds that a fixed-offset time zone can hold.
  Result<void, SqlError> (*check_fixed_offset)(int32_t seconds) = nullptr;
};

// Installs the routines set in `services`, keeping the others.
void install_convert_services(const ConvertServices& services);
const ConvertServices& convert_services();

// The kind of a text search function by its exact upper-case name:
// 0 TO_TSVECTOR, 1 TO_TSQUERY, 2 PLAINTO_TSQUERY, 3 PHRASETO_TSQUERY,
// 4 WEBSEARCH_TO_TSQUERY.
std::optional<int> fts_query_function_kind(std::string_view upper_name);

}  // namespace dz::sql
