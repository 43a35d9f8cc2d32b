// The side-by-side SHA-256 road a batch of messages takes on this
// processor: the vector lanes of sha256_lanes.hpp where it has them and the
// batch pays for them, pairs interleaved with the SHA instructions
// (sha256_interleaved.hpp) where it has those, else none (one by one). The
// HMAC batches of hmac_lanes.hpp and hmac_keyed_lanes.hpp lay their streams
// out once and hash them through whichever road this chooses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/crypto/sha256_lanes.hpp"

namespace dz::storage::sha256_batch {

// The most streams any road hashes at once: what a caller's chaining
// values and offsets are sized for.
inline constexpr size_t kMaxWidth = sha256_lanes::kLanes;

// How many streams a batch of `n` messages hashes at once, or 0 when it
// goes one by one.
size_t width_for(size_t n);

// The same, but the widest road whatever the batch's size (0 only where
// the processor has no road at all). For tests and for measuring where the
// roads start to pay.
size_t widest_for(size_t n);

// Runs `blocks` 64-byte blocks of each of `width` streams through that
// stream's chaining value, laid out as sha256_lanes::compress lays out its
// lanes. Requires: `width` is a width that width_for or widest_for gave.
void compress(size_t width, uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks);

}  // namespace dz::storage::sha256_batch
