// Identifier folding: catalog keys and name lookups lower the ASCII letters
// A-Z only; every other byte (UTF-8 included) compares exactly.
#pragma once

#include <string>
#include <string_view>

namespace dz::sql {

inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool has_ascii_upper(std::string_view s);
// A copy of `s` with A-Z lowered.
std::string fold_name(std::string_view s);
// Equal length and equal after folding both.
bool str_eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace dz::sql
