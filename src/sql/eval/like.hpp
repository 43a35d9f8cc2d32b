// LIKE and ILIKE: '%' and '_' wildcards over code points, an optional escape
// character, ASCII letters compared without case.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

inline constexpr size_t kLikePatternMaxBytes = 10000;

// BOOLEAN (inverted when negated) or NULL.
Result<Value, SqlError> sql_like_match(const Value& operand, const Value& pattern, const Value* escape, bool negated);

// The matcher itself over decoded code points; `escape` < 0 means none.
bool like_match_code_points(const std::vector<char32_t>& text, const std::vector<char32_t>& pattern, int64_t escape);

// Decodes UTF-8 into code points (invalid bytes become U+FFFD).
void like_collect_chars(std::string_view s, std::vector<char32_t>& out);
SqlError like_escape_error();

}  // namespace dz::sql
