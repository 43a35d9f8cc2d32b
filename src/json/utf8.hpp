// UTF-8 validity of byte strings that come from outside the JSON reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dz::json {

// The offset of the first byte that starts an invalid or truncated sequence
// (overlong forms, UTF-16 surrogates and values above U+10FFFF are invalid);
// nothing when the whole text is valid.
std::optional<size_t> utf8_error_offset(std::string_view bytes);

// "invalid utf-8 sequence starting at byte {}", or "incomplete utf-8 byte
// sequence starting at byte {}" when the text ends inside a sequence.
std::string utf8_error_description(std::string_view bytes, size_t offset);

}  // namespace dz::json
