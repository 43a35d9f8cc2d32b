// The two operator classes of JSON inverted indexes: the index definition
// names one and the key extraction follows it.
#pragma once

#include <cstdint>

namespace dz::sql {

enum class GinOpclass : uint8_t { JsonbOps = 0, JsonbPathOps = 1 };

}  // namespace dz::sql
