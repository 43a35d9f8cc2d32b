// The opened content an atom holder keeps (text, payload, embedding), as
// bytes for the registry of live zeroizing buffers that test programs keep.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::mem {

void append_live_content(std::string& out, std::string_view text, const json::JsonValue& payload,
                         std::span<const float> embedding = {});

}  // namespace dz::mem
