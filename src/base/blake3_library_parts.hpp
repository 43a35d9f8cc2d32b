// The BLAKE3 library's own building blocks (blake3_impl.h) and the
// constants of the hash they take, for the roads that hash inputs held
// whole without the incremental hasher.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                              uint8_t flags);
size_t blake3_simd_degree(void);
}

namespace dz::blake3_parts {

inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kBlockLen = 64;
// A compression's flags.
inline constexpr uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
inline constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

}  // namespace dz::blake3_parts
