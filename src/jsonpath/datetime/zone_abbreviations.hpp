#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::jsonpath {

bool ascii_iequal(std::string_view a, std::string_view b);
// Abbreviations with one fixed offset, matched ignoring ASCII case.
std::optional<int32_t> fixed_abbreviation_offset(std::string_view word);
// Abbreviations whose offset depends on the date: the zone that defines them.
std::optional<std::string_view> abbreviation_zone(std::string_view word);
size_t fixed_abbreviation_count();
size_t zone_abbreviation_count();

}  // namespace dz::jsonpath
