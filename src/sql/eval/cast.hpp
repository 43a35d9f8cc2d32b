// CAST: the conversion matrix from a value's kind to a target type.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/data_type.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql {

Result<Value, SqlError> cast_value(const Value& v, const DataType& target);
// CAST with the statement's cancel flag: the long conversions poll it.
Result<Value, SqlError> eval_cast(const Value& v, const DataType& target, const CancelFlag* cancel);

// Second chance for TEXT to INTEGER: read as a double, truncate, saturate.
std::optional<int64_t> text_to_integer_through_real(std::string_view text);
// Trimmed decimal floating-point text (or inf/infinity/nan), whole text.
std::optional<double> parse_real_text(std::string_view text);
// "[1, 2.5, -3]" (brackets optional) into a VECTOR of `dim` elements.
Result<Value, SqlError> parse_vector_literal(std::string_view text, uint16_t dim);

}  // namespace dz::sql
