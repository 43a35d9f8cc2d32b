// The one text form of every value: display (never fails, placeholders for
// damaged payloads), CAST to TEXT, and the cancellable form the long
// renderers poll.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql {

// Display text: NULL prints "NULL", BLOB X'..', damaged payloads
// "<invalid jsonb>", "<invalid tsvector>", "<invalid tsquery>".
std::string value_display(const Value& v);
void append_value_display(const Value& v, std::string& out);

// CAST to TEXT: NULL gives "", BLOB its hex digits; decoders' errors return.
Result<std::string, SqlError> value_to_text(const Value& v);
Result<std::string, SqlError> value_to_text_cancellable(const Value& v, const CancelFlag* cancel);

// Pieces of the text form other code uses.
std::string i64_to_string_sql(int64_t v);
std::string hex_upper(std::span<const uint8_t> bytes);
std::string vector_text(std::span<const float> elements);
Result<std::string, SqlError> array_to_text(std::span<const Value> elements, const CancelFlag* cancel);
Result<std::string, SqlError> tsvector_to_text_sql(std::span<const uint8_t> bytes, const CancelFlag* cancel);

}  // namespace dz::sql
