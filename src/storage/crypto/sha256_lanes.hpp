// SHA-256 over sixteen messages side by side, one in each 32-bit lane of
// the 512-bit vector registers. Without SHA instructions one compression
// is a long chain of dependent scalar steps; sixteen independent chains
// share each vector step, so a batch of page tags costs a fraction of
// hashing the pages one after another. The results are plain SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::storage::sha256_lanes {

inline constexpr size_t kLanes = 16;

// True when this processor has the vector instructions the lanes need.
bool available();

// Runs `blocks` 64-byte blocks of each lane through that lane's state:
// lane j's blocks start at `data + offsets[j]`; `state[w][j]` is word w
// of lane j's chaining value. Requires: available().
void compress(uint32_t state[8][kLanes], const uint8_t* data, const uint32_t offsets[kLanes], size_t blocks);

}  // namespace dz::storage::sha256_lanes
