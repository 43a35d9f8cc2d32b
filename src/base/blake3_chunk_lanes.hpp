// BLAKE3 chunks of different inputs hashed eight side by side. The
// library's lanes take chunks of one input: the same number of whole
// blocks each, consecutive counters. Here each lane has its own counter,
// block count and last block's length and flags, so the last partial
// chunks of several inputs, and the full chunks of inputs of a few chunks
// each, fill the lanes together instead of being hashed a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::blake3_lanes {

inline constexpr size_t kLanes = 8;

// One chunk of an unkeyed hash: `len` bytes (0 to 1024) at `data`, the
// `counter`-th chunk of its input, `end_flags` added to its last block's
// flags (the root flag of an input of one chunk).
struct Chunk {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  uint8_t end_flags = 0;
  uint64_t counter = 0;
};

// Whether this processor runs `chunk_values`.
bool available();

// The chaining values of `n` (1 to 8) chunks, 32 bytes each into `out`.
// The lanes run as many blocks as the longest chunk has: chunks of equal
// block counts fill them best. Requires: available().
void chunk_values(const Chunk* chunks, size_t n, uint8_t* out);

}  // namespace dz::blake3_lanes
