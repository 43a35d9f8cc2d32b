// SHA-256 of a few messages at once with the SHA instructions, their
// rounds interleaved in one instruction stream. One message's rounds form
// a single chain, each step waiting for the one before it, so the SHA unit
// sits idle most of the time; independent messages fill those gaps, and a
// pair hashes in about the time one takes alone. The results are plain
// SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::storage::sha256_interleaved {

// The messages hashed at once.
inline constexpr size_t kStreams = 2;

// True when this processor has the SHA instructions (and SSE4.1 around them).
bool available();

// Runs `blocks` 64-byte blocks of each of the kStreams streams through that
// stream's state, laid out as sha256_lanes::compress lays out its lanes:
// stream j's blocks start at `data + offsets[j]`; `state[w * kStreams + j]`
// is word w of stream j's chaining value. Requires: available().
void compress(uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks);

// The same with stream j's blocks at `rows[j]`, wherever each lies.
// Requires: available().
void compress_rows(uint32_t* state, const uint8_t* const rows[kStreams], size_t blocks);

}  // namespace dz::storage::sha256_interleaved
