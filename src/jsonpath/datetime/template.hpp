// Reading a datetime text with a formatting template ("DD.MM.YYYY").
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "jsonpath/datetime/value.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

Result<DateTimeValue, JsonPathError> parse_datetime_with_template(std::string_view input, std::string_view tmpl);

}  // namespace dz::jsonpath
