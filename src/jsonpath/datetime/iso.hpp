// Recognition of datetime texts without a template: the kind follows from
// the shape of the text; numeric offsets and zone abbreviations are accepted.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "jsonpath/datetime/value.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

Result<DateTimeValue, JsonPathError> parse_iso_datetime(std::string_view text);

}  // namespace dz::jsonpath
