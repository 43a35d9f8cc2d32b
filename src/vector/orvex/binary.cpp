#include "vector/orvex/binary.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/chacha.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {

namespace {

// Key of the sign generator. Changing it changes every code and refuses every
// stored segment, so it is frozen.
constexpr char kSignSeed[33] = "dadidazod orvex binary signs v1.";

}  // namespace

OrvexResult<Zeroizing<float>> binary_signs(size_t dim) {
  Zeroizing<float> signs;
  try {
    signs.reserve(dim);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(dim) + " binary signs: " + e.what()));
  }
  ChaCha12Rng rng(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kSignSeed), 32));
  for (size_t i = 0; i < dim; ++i) signs.push_back((rng.next_u64() >> 63) == 0 ? 1.0f : -1.0f);
  return signs;
}

OrvexResult<BinaryCodes> BinaryCodes::empty(size_t dim) {
  BinaryCodes out;
  out.signs = DZ_TRY(binary_signs(dim));
  out.code_words = (dim + 63) / 64;
  out.block_size = dim & (~dim + 1);
  return out;
}

OrvexResult<void> encode_binary_point(std::span<const float> x, std::span<const float> signs, size_t block_size,
                                      std::span<uint64_t> out) {
  const size_t d = x.size();
  Zeroizing<double> w;
  try {
    w.resize(d);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(d) + "-dimension Walsh-Hadamard workspace: " +
                                     e.what()));
  }
  for (size_t i = 0; i < d; ++i) w[i] = static_cast<double>(x[i]) * static_cast<double>(signs[i]);
  for (size_t base = 0; base + block_size <= d; base += block_size) {
    double* blk = w.data() + base;
    for (size_t h = 1; h < block_size; h *= 2) {
      for (size_t g = 0; g < block_size; g += 2 * h) {
        for (size_t k = g; k < g + h; ++k) {
          double u = blk[k], v = blk[k + h];
          blk[k] = u + v;
          blk[k + h] = u - v;
        }
      }
    }
  }
  for (size_t i = 0; i < d; ++i) {
    if (w[i] >= 0.0) out[i / 64] |= uint64_t{1} << (i % 64);
  }
  return {};
}

OrvexResult<BinaryCodes> BinaryCodes::encode(std::span<const float> vectors, size_t d, ThreadPool* pool) {
  const std::string name = "binary-code vector";
  if (d == 0) return fail(OrvexError::invalid_input(name + " dimension must be greater than zero"));
  if (vectors.size() % d != 0) {
    return fail(OrvexError::invalid_input(name + " length " + std::to_string(vectors.size()) +
                                          " must be divisible by dimension " + std::to_string(d)));
  }
  const size_t n = vectors.size() / d;
  if (n >= (uint64_t{1} << 32)) return fail(OrvexError::overflow(name + " point count exceeds the u32 identifier space"));
  DZ_CHECK(validate_vector_values(vectors, d, name));
  BinaryCodes out = DZ_TRY(empty(d));
  const size_t w = out.code_words;
  if (n != 0 && w > SIZE_MAX / n) return fail(OrvexError::overflow("binary-code shape overflows usize"));
  try {
    out.words.resize(n * w);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(n * w) + " binary-code words: " + e.what()));
  }
  // Contiguous ranges of points per task; points write disjoint words.
  const size_t chunk = 1024;
  const size_t tasks = (n + chunk - 1) / chunk;
  std::atomic<bool> stop{false};
  auto r = parallel_for<OrvexError>(
      tasks,
      [&](size_t t) -> OrvexResult<void> {
        for (size_t p = t * chunk; p < std::min(n, (t + 1) * chunk); ++p) {
          if (stop.load(std::memory_order_relaxed)) return {};
          auto e = encode_binary_point(vectors.subspan(p * d, d), out.signs.span(), out.block_size,
                                       out.words.span().subspan(p * w, w));
          if (!e) {
            stop.store(true);
            return e;
          }
        }
        return {};
      },
      nullptr, OrvexError::overflow("binary encoding interrupted"), pool ? *pool : ThreadPool::global());
  if (!r) return fail(std::move(r).error());
  return out;
}

bool code_tail_bits_set(std::span<const uint64_t> words, size_t code_words, uint64_t mask) {
  for (size_t last = code_words - 1; last < words.size(); last += code_words) {
    if ((words[last] & ~mask) != 0) return true;
  }
  return false;
}

OrvexResult<BinaryCodes> BinaryCodes::from_parts(Zeroizing<uint64_t> words, size_t code_words, Zeroizing<float> signs,
                                                 size_t block_size) {
  const size_t dim = signs.size();
  if (dim == 0) return fail(OrvexError::invalid_format("binary-code dimension must be greater than zero"));
  const size_t expect = (dim + 63) / 64;
  if (code_words != expect) {
    return fail(OrvexError::invalid_format("binary code_words " + std::to_string(code_words) + " must equal ceil(" +
                                           std::to_string(dim) + "/64) = " + std::to_string(expect)));
  }
  if (words.size() % code_words != 0) {
    return fail(OrvexError::invalid_format("binary code length " + std::to_string(words.size()) +
                                           " must be divisible by code_words " + std::to_string(code_words)));
  }
  if (words.size() / code_words >= (uint64_t{1} << 32)) {
    return fail(OrvexError::overflow("binary-code point count exceeds the u32 identifier space"));
  }
  if (block_size == 0 || (block_size & (block_size - 1)) != 0 || dim % block_size != 0) {
    return fail(OrvexError::invalid_format("binary block size " + std::to_string(block_size) +
                                           " must be a nonzero power of two dividing dimension " + std::to_string(dim)));
  }
  for (size_t j = 0; j < dim; ++j) {
    if (!(signs[j] == 1.0f || signs[j] == -1.0f)) {
      return fail(OrvexError::invalid_format("binary sign for dimension " + std::to_string(j) +
                                             " must be -1 or 1, got " + fmt_float(signs[j])));
    }
  }
  if (dim % 64 != 0 && code_tail_bits_set(words.span(), code_words, (uint64_t{1} << (dim % 64)) - 1)) {
    return fail(OrvexError::invalid_format("binary code sets bits beyond the vector dimension"));
  }
  BinaryCodes out;
  out.words = std::move(words);
  out.signs = std::move(signs);
  out.code_words = code_words;
  out.block_size = block_size;
  return out;
}

bool BinaryCodes::same_as(const BinaryCodes& o) const {
  if (words.size() != o.words.size() || code_words != o.code_words || signs.size() != o.signs.size() ||
      block_size != o.block_size) {
    return false;
  }
  if (!words.empty() && std::memcmp(words.data(), o.words.data(), words.size() * sizeof(uint64_t)) != 0) return false;
  for (size_t j = 0; j < signs.size(); ++j) {
    if (!(signs[j] == o.signs[j])) return false;
  }
  return true;
}

}  // namespace dz::orvex
