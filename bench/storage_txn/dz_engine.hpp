// Our engine as the benchmark drives it: a transaction manager over a
// mapped file, one named table "t" with 8-byte big-endian keys.
#pragma once

#include <memory>

#include "engine.hpp"

namespace bench {

std::unique_ptr<Engine> open_dz(const OpenSpec& spec);

}  // namespace bench
