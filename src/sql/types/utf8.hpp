// UTF-8 validation for decoded keys, rows and texts: rejects overlong forms,
// surrogates and code points above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dz::sql {

bool is_valid_utf8(const uint8_t* data, size_t len);
inline bool is_valid_utf8(std::span<const uint8_t> b) { return is_valid_utf8(b.data(), b.size()); }
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace dz::sql
