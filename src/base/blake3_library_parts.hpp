// The BLAKE3 library's own building blocks (blake3_impl.h), for the roads
// that hash inputs held whole without the incremental hasher.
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
