#include "base/blake3_chunk_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/blake3_library_parts.hpp"

namespace dz::blake3_lanes {

namespace {

using blake3_parts::kBlockLen;
using blake3_parts::kIv;
// As lane words.
constexpr uint32_t kChunkStart = blake3_parts::kChunkStart, kChunkEnd = blake3_parts::kChunkEnd;

}  // namespace

bool available() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

alignas(32) const uint8_t kRotate16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                           2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) const uint8_t kRotate8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                          1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// The rounds are written out in assembly for their register allocation:
// the sixteen state words stay in the sixteen registers through all seven
// rounds, where the compiler's own allocation spills state words between
// steps and takes about 1.6 times the time. Register ymmN holds state
// word N; `m` points at the message words, one register's width each.

// One instruction on each of four registers (`dst` = `dst` op `src`).
#define DZ_FOUR(op, s0, s1, s2, s3, d0, d1, d2, d3)                                                        \
  op " %%" #s0 ", %%" #d0 ", %%" #d0 "\n\t" op " %%" #s1 ", %%" #d1 ", %%" #d1 "\n\t" op " %%" #s2 ", %%" #d2 \
     ", %%" #d2 "\n\t" op " %%" #s3 ", %%" #d3 ", %%" #d3 "\n\t"
// Message words i0..i3 added to registers a0..a3.
#define DZ_ADD_MESSAGE(i0, i1, i2, i3, a0, a1, a2, a3)                                                 \
  "vpaddd " #i0 "*32(%[m]), %%" #a0 ", %%" #a0 "\n\t vpaddd " #i1 "*32(%[m]), %%" #a1 ", %%" #a1 "\n\t" \
  "vpaddd " #i2 "*32(%[m]), %%" #a2 ", %%" #a2 "\n\t vpaddd " #i3 "*32(%[m]), %%" #a3 ", %%" #a3 "\n\t"
#define DZ_SHUFFLE(mask, d0, d1, d2, d3)                                                                 \
  "vpshufb (%[" #mask "]), %%" #d0 ", %%" #d0 "\n\t vpshufb (%[" #mask "]), %%" #d1 ", %%" #d1 "\n\t"      \
  "vpshufb (%[" #mask "]), %%" #d2 ", %%" #d2 "\n\t vpshufb (%[" #mask "]), %%" #d3 ", %%" #d3 "\n\t"
// One register rotated right by `right` bits, through `t`.
#define DZ_ROTATE_ONE(right, left, b, t) \
  "vpsrld $" #right ", %%" #b ", %%" #t "\n\t vpslld $" #left ", %%" #b ", %%" #b "\n\t vpor %%" #t ", %%" #b ", %%" #b "\n\t"
// b0..b3 rotated right, register t lent for the shifted copies (its
// value set aside in memory meanwhile).
#define DZ_ROTATE(right, left, b0, b1, b2, b3, t)                                                        \
  "vmovdqa %%" #t ", (%[spill])\n\t" DZ_ROTATE_ONE(right, left, b0, t) DZ_ROTATE_ONE(right, left, b1, t) \
      DZ_ROTATE_ONE(right, left, b2, t) DZ_ROTATE_ONE(right, left, b3, t) "vmovdqa (%[spill]), %%" #t "\n\t"
// Four G functions side by side, step by step, on state words (a, b, c, d)
// with message words x and y.
#define DZ_FOUR_G(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, x1, x2, x3, y0, y1, y2, y3) \
  DZ_ADD_MESSAGE(x0, x1, x2, x3, a0, a1, a2, a3) DZ_FOUR("vpaddd", b0, b1, b2, b3, a0, a1, a2, a3)                 \
  DZ_FOUR("vpxor", a0, a1, a2, a3, d0, d1, d2, d3) DZ_SHUFFLE(r16, d0, d1, d2, d3)                                 \
  DZ_FOUR("vpaddd", d0, d1, d2, d3, c0, c1, c2, c3) DZ_FOUR("vpxor", c0, c1, c2, c3, b0, b1, b2, b3)               \
  DZ_ROTATE(12, 20, b0, b1, b2, b3, c0)                                                                          \
  DZ_ADD_MESSAGE(y0, y1, y2, y3, a0, a1, a2, a3) DZ_FOUR("vpaddd", b0, b1, b2, b3, a0, a1, a2, a3)                 \
  DZ_FOUR("vpxor", a0, a1, a2, a3, d0, d1, d2, d3) DZ_SHUFFLE(r8, d0, d1, d2, d3)                                  \
  DZ_FOUR("vpaddd", d0, d1, d2, d3, c0, c1, c2, c3) DZ_FOUR("vpxor", c0, c1, c2, c3, b0, b1, b2, b3)               \
  DZ_ROTATE(7, 25, b0, b1, b2, b3, c0)
// A round with message words s0..s15 in the order its schedule takes them:
// the columns, then the diagonals.
#define DZ_ROUND(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)                             \
  DZ_FOUR_G(ymm0, ymm1, ymm2, ymm3, ymm4, ymm5, ymm6, ymm7, ymm8, ymm9, ymm10, ymm11, ymm12, ymm13, ymm14, ymm15,  \
            s0, s2, s4, s6, s1, s3, s5, s7)                                                                         \
  DZ_FOUR_G(ymm0, ymm1, ymm2, ymm3, ymm5, ymm6, ymm7, ymm4, ymm10, ymm11, ymm8, ymm9, ymm15, ymm12, ymm13, ymm14,  \
            s8, s10, s12, s14, s9, s11, s13, s15)

// A block in each lane: the chaining values `h` (word j of every lane in
// h[j], in and out) compressed with message `m` and state words 8 to 15
// `words` (four of the IV, the counters, the lengths and the flags).
inline void compress(__m256i h[8], const __m256i words[8], const __m256i m[16]) {
  alignas(32) __m256i spill;
  asm volatile(
      "vmovdqa 0*32(%[h]), %%ymm0\n\t vmovdqa 1*32(%[h]), %%ymm1\n\t vmovdqa 2*32(%[h]), %%ymm2\n\t"
      "vmovdqa 3*32(%[h]), %%ymm3\n\t vmovdqa 4*32(%[h]), %%ymm4\n\t vmovdqa 5*32(%[h]), %%ymm5\n\t"
      "vmovdqa 6*32(%[h]), %%ymm6\n\t vmovdqa 7*32(%[h]), %%ymm7\n\t vmovdqa 0*32(%[w]), %%ymm8\n\t"
      "vmovdqa 1*32(%[w]), %%ymm9\n\t vmovdqa 2*32(%[w]), %%ymm10\n\t vmovdqa 3*32(%[w]), %%ymm11\n\t"
      "vmovdqa 4*32(%[w]), %%ymm12\n\t vmovdqa 5*32(%[w]), %%ymm13\n\t vmovdqa 6*32(%[w]), %%ymm14\n\t"
      "vmovdqa 7*32(%[w]), %%ymm15\n\t"
      DZ_ROUND(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
      DZ_ROUND(2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
      DZ_ROUND(3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1)
      DZ_ROUND(10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6)
      DZ_ROUND(12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4)
      DZ_ROUND(9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7)
      DZ_ROUND(11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13)
      DZ_FOUR("vpxor", ymm8, ymm9, ymm10, ymm11, ymm0, ymm1, ymm2, ymm3)
      DZ_FOUR("vpxor", ymm12, ymm13, ymm14, ymm15, ymm4, ymm5, ymm6, ymm7)
      "vmovdqa %%ymm0, 0*32(%[h])\n\t vmovdqa %%ymm1, 1*32(%[h])\n\t vmovdqa %%ymm2, 2*32(%[h])\n\t"
      "vmovdqa %%ymm3, 3*32(%[h])\n\t vmovdqa %%ymm4, 4*32(%[h])\n\t vmovdqa %%ymm5, 5*32(%[h])\n\t"
      "vmovdqa %%ymm6, 6*32(%[h])\n\t vmovdqa %%ymm7, 7*32(%[h])\n\t"
      :
      : [h] "r"(h), [w] "r"(words), [m] "r"(m), [r16] "r"(kRotate16), [r8] "r"(kRotate8), [spill] "r"(&spill)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
}

#undef DZ_ROUND
#undef DZ_FOUR_G
#undef DZ_ROTATE
#undef DZ_ROTATE_ONE
#undef DZ_SHUFFLE
#undef DZ_ADD_MESSAGE
#undef DZ_FOUR

// Rows of eight 32-bit words become columns: word j of row l goes to word
// l of row j.
inline void transpose(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// The message words of the blocks at `blocks`, one lane each.
inline void load_message(const uint8_t* const blocks[kLanes], __m256i m[16]) {
  for (size_t l = 0; l < kLanes; ++l) {
    m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[l]));
    m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[l] + 32));
  }
  transpose(m);
  transpose(m + 8);
}

inline __m256i lanes_of(const uint32_t words[kLanes]) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
}

}  // namespace

void chunk_values(const Chunk* chunks, size_t n, uint8_t* out) {
  // A lane past `n` repeats the first chunk; its value is dropped. Each
  // lane's last block is copied out, zero-filled past its bytes.
  const uint8_t* data[kLanes];
  uint32_t blocks[kLanes], last_lengths[kLanes], end_flags[kLanes], counter_low[kLanes], counter_high[kLanes];
  alignas(32) uint8_t last[kLanes][kBlockLen] = {};
  size_t steps = 0, shortest = SIZE_MAX;
  for (size_t l = 0; l < kLanes; ++l) {
    const Chunk& c = chunks[l < n ? l : 0];
    data[l] = c.data;
    blocks[l] = std::max<uint32_t>(1, (c.len + kBlockLen - 1) / kBlockLen);
    last_lengths[l] = c.len - static_cast<uint32_t>(kBlockLen) * (blocks[l] - 1);
    end_flags[l] = kChunkEnd | c.end_flags;
    counter_low[l] = static_cast<uint32_t>(c.counter);
    counter_high[l] = static_cast<uint32_t>(c.counter >> 32);
    if (last_lengths[l] != 0) std::memcpy(last[l], c.data + kBlockLen * (blocks[l] - 1), last_lengths[l]);
    steps = std::max<size_t>(steps, blocks[l]);
    shortest = std::min<size_t>(shortest, blocks[l]);
  }
  const __m256i final_step = _mm256_sub_epi32(lanes_of(blocks), _mm256_set1_epi32(1));
  const __m256i last_length = lanes_of(last_lengths), last_flags = lanes_of(end_flags);
  const __m256i full_length = _mm256_set1_epi32(kBlockLen);
  alignas(32) __m256i words[8] = {_mm256_set1_epi32(static_cast<int>(kIv[0])),
                                  _mm256_set1_epi32(static_cast<int>(kIv[1])),
                                  _mm256_set1_epi32(static_cast<int>(kIv[2])),
                                  _mm256_set1_epi32(static_cast<int>(kIv[3])),
                                  lanes_of(counter_low),
                                  lanes_of(counter_high),
                                  full_length,
                                  full_length};
  alignas(32) __m256i h[8];
  for (size_t j = 0; j < 8; ++j) h[j] = _mm256_set1_epi32(static_cast<int>(kIv[j]));
  for (size_t b = 0; b < steps; ++b) {
    const uint8_t* at[kLanes];
    for (size_t l = 0; l < kLanes; ++l) at[l] = b + 1 < blocks[l] ? data[l] + kBlockLen * b : last[l];
    alignas(32) __m256i m[16];
    load_message(at, m);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(b));
    const __m256i is_last = _mm256_cmpeq_epi32(step, final_step);
    words[6] = _mm256_blendv_epi8(full_length, last_length, is_last);
    words[7] = _mm256_or_si256(_mm256_set1_epi32(b == 0 ? kChunkStart : 0), _mm256_and_si256(is_last, last_flags));
    if (b < shortest) {
      compress(h, words, m);
      continue;
    }
    // A lane whose chunk has ended keeps its value through the steps left.
    alignas(32) __m256i before[8];
    std::copy_n(h, 8, before);
    compress(h, words, m);
    const __m256i done = _mm256_cmpgt_epi32(step, final_step);
    for (size_t j = 0; j < 8; ++j) h[j] = _mm256_blendv_epi8(h[j], before[j], done);
  }
  transpose(h);
  alignas(32) uint8_t values[kLanes][32];
  for (size_t l = 0; l < kLanes; ++l) _mm256_store_si256(reinterpret_cast<__m256i*>(values[l]), h[l]);
  std::memcpy(out, values, 32 * n);
}

#pragma GCC pop_options

}  // namespace dz::blake3_lanes
