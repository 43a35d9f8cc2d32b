// Binary codes: one bit per dimension, the sign of a randomised blockwise
// Walsh-Hadamard transform of the point, so that a large pool can be ranked by
// Hamming distance before exact rescoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vector/orvex/error.hpp"
#include "vector/orvex/zeroizing.hpp"

namespace dz {
class ThreadPool;
}

namespace dz::orvex {

struct BinaryCodes {
  Zeroizing<uint64_t> words;  // code_words per point; empty for the empty form
  Zeroizing<float> signs;     // +1 or -1 per dimension
  size_t code_words = 0;      // ceil(dim / 64)
  size_t block_size = 0;      // largest power of two dividing dim

  size_t dim() const { return signs.size(); }
  size_t point_count() const { return code_words == 0 ? 0 : words.size() / code_words; }

  static OrvexResult<BinaryCodes> empty(size_t dim);
  // Codes of every point of the flat vectors (parallel over points).
  static OrvexResult<BinaryCodes> encode(std::span<const float> vectors, size_t dim, ThreadPool* pool = nullptr);
  // The loader of persisted codes: shape, block size, signs, tail bits.
  static OrvexResult<BinaryCodes> from_parts(Zeroizing<uint64_t> words, size_t code_words, Zeroizing<float> signs,
                                             size_t block_size);

  bool same_as(const BinaryCodes& other) const;
};

// The fixed per-dimension signs: the same for every index and process.
OrvexResult<Zeroizing<float>> binary_signs(size_t dim);

// Writes one point's code into `out` (code_words words, zero on entry).
OrvexResult<void> encode_binary_point(std::span<const float> x, std::span<const float> signs, size_t block_size,
                                      std::span<uint64_t> out);

// True when the last word of some code has a bit outside `mask`.
bool code_tail_bits_set(std::span<const uint64_t> words, size_t code_words, uint64_t mask);

}  // namespace dz::orvex
