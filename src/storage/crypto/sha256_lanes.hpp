// SHA-256 over many messages side by side, one in each 32-bit lane of the
// vector registers: sixteen in the 512-bit ones, eight in the 256-bit ones.
// Without SHA instructions one compression is a long chain of dependent
// scalar steps; independent chains share each vector step, so a batch of
// page tags costs a fraction of hashing the pages one after another. The
// results are plain SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::storage::sha256_lanes {

// The widest batch, and the narrower one that a batch of at most that many
// messages runs in.
inline constexpr size_t kLanes = 16;
inline constexpr size_t kNarrowLanes = 8;

// True when this processor has the vector instructions the lanes need.
bool available();

// Runs `blocks` 64-byte blocks of each of `lanes` lanes (kLanes or
// kNarrowLanes) through that lane's state: lane j's blocks start at
// `data + offsets[j]`; `state[w * lanes + j]` is word w of lane j's
// chaining value. Requires: available().
void compress(size_t lanes, uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks);

}  // namespace dz::storage::sha256_lanes
