// BLAKE3 digests of many inputs held whole, hashed together: the chunks of
// all of them fill the processor's lanes side by side, the last partial
// chunks of several inputs included, and the parent nodes of each level of
// all their trees go through the lanes in one call. A commit digests many
// leaves of a few chunks each; one at a time, each leaf's last partial
// chunk is hashed a block at a time with seven of eight lanes idle.
#pragma once

#include <cstdint>
#include <span>

#include "base/hash.hpp"

namespace dz {

// out[i] = blake3(inputs[i]) for every i. Requires: out.size() == inputs.size().
void blake3_many(std::span<const std::span<const uint8_t>> inputs, std::span<Blake3Digest> out);

}  // namespace dz
