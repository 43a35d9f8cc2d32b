#include "vector/orvex/distance.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dz::orvex {

namespace {

uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuFeatures probe() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.sse3 = (c & bit_SSE3) != 0;
  bool osxsave = (c & bit_OSXSAVE) != 0;
  bool fma = (c & bit_FMA) != 0;
  bool avx = (c & bit_AVX) != 0;
  // The wide registers are usable only when the OS saves XMM and YMM state.
  bool ymm_saved = osxsave && (read_xcr0() & 0x6) == 0x6;
  if (avx && ymm_saved && __get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b & bit_AVX2) != 0;
    f.fma = fma;
  }
  return f;
}

[[noreturn]] void length_mismatch(const char* what, size_t a, size_t b) {
  std::fprintf(stderr, "%s (%zu vs %zu)\n", what, a, b);
  std::abort();
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe();
  return features;
}

float l2_squared_portable(std::span<const float> a, std::span<const float> b) {
  float t = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

__attribute__((target("sse3"))) float l2_squared_sse(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m128 acc = _mm_setzero_ps();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 d = _mm_sub_ps(_mm_loadu_ps(a.data() + i), _mm_loadu_ps(b.data() + i));
    acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
  }
  alignas(16) float l[4];
  _mm_store_ps(l, acc);
  float t = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

__attribute__((target("avx2,fma"))) float l2_squared_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  alignas(16) float l[4];
  _mm_store_ps(l, s);
  float t = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

namespace {

// Four independent copies of the AVX2 kernel's order, interleaved so that the
// fused multiply-adds of different vectors overlap.
__attribute__((target("avx2,fma"))) void l2_squared_avx2_x4(std::span<const float> a, const float* const b[4],
                                                              float out[4]) {
  const size_t n = a.size();
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(a.data() + i);
    for (int k = 0; k < 4; ++k) {
      __m256 d = _mm256_sub_ps(x, _mm256_loadu_ps(b[k] + i));
      acc[k] = _mm256_fmadd_ps(d, d, acc[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc[k]), _mm256_extractf128_ps(acc[k], 1));
    alignas(16) float l[4];
    _mm_store_ps(l, s);
    float t = (l[0] + l[1]) + (l[2] + l[3]);
    for (size_t j = i; j < n; ++j) {
      float d = a[j] - b[k][j];
      t = t + d * d;
    }
    out[k] = t;
  }
}

}  // namespace

void l2_squared_distance_x4(std::span<const float> a, const float* const b[4], float out[4]) {
  static const L2Path path = l2_path();
  if (path == L2Path::Avx2) {
    l2_squared_avx2_x4(a, b, out);
    return;
  }
  for (int k = 0; k < 4; ++k) out[k] = l2_squared_distance(a, std::span<const float>(b[k], a.size()));
}

L2Path l2_path() {
  const CpuFeatures& f = cpu_features();
  if (f.avx2 && f.fma) return L2Path::Avx2;
  if (f.sse3) return L2Path::Sse;
  return L2Path::Portable;
}

float l2_squared_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) length_mismatch("L2 vectors must have equal lengths", a.size(), b.size());
  static const L2Path path = l2_path();
  switch (path) {
    case L2Path::Avx2: return l2_squared_avx2(a, b);
    case L2Path::Sse: return l2_squared_sse(a, b);
    case L2Path::Portable: break;
  }
  return l2_squared_portable(a, b);
}

double dot_product_kernel(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 = s0 + static_cast<double>(a[i]) * static_cast<double>(b[i]);
    s1 = s1 + static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
    s2 = s2 + static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
    s3 = s3 + static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  double total = (s0 + s2) + (s1 + s3);
  for (; i < n; ++i) total = total + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return total;
}

__attribute__((target("avx2"))) double inner_product_f64(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m256d acc = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a.data() + i));
    __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(b.data() + i));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(x, y));
  }
  alignas(32) double l[4];
  _mm256_store_pd(l, acc);
  double total = (l[0] + l[2]) + (l[1] + l[3]);
  for (; i < n; ++i) total = total + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return total;
}

namespace {

// Four rows by four elements, widened: on return `r[j]` holds element j of
// rows 0 to 3, in that lane order.
__attribute__((target("avx2"), always_inline)) inline void transpose_4x4(__m256d r[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// One step of eight row sums (rows 0 to 3 in the `lo` lanes, 4 to 7 in
// `hi`): the lanes never mix, so each keeps the one-row order. Under l2
// each square is rounded before its addition; otherwise a product of two
// floats is exact in double, so the fused multiply-add rounds once, exactly
// as the addition of the product does.
// What the eight-row sums take: (q - r)^2, or q * r with r * r beside it,
// or q * r alone.
enum class SumsOf : uint8_t { L2, DotAndNorm, Dot };

template <SumsOf kSums>
__attribute__((target("avx2,fma"), always_inline)) inline void sums_step(__m256d x, __m256d y_lo, __m256d y_hi,
                                                                        __m256d& a_lo, __m256d& a_hi,
                                                                        __m256d& r_lo, __m256d& r_hi) {
  if constexpr (kSums == SumsOf::L2) {
    const __m256d d_lo = _mm256_sub_pd(x, y_lo), d_hi = _mm256_sub_pd(x, y_hi);
    a_lo = _mm256_add_pd(a_lo, _mm256_mul_pd(d_lo, d_lo));
    a_hi = _mm256_add_pd(a_hi, _mm256_mul_pd(d_hi, d_hi));
  } else {
    a_lo = _mm256_fmadd_pd(x, y_lo, a_lo);
    a_hi = _mm256_fmadd_pd(x, y_hi, a_hi);
    if constexpr (kSums == SumsOf::DotAndNorm) {
      r_lo = _mm256_fmadd_pd(y_lo, y_lo, r_lo);
      r_hi = _mm256_fmadd_pd(y_hi, y_hi, r_hi);
    }
  }
}

// Element `i` of a stored row of little-endian floats at any alignment.
inline float stored_float(const uint8_t* row, size_t i) {
  float f;
  std::memcpy(&f, row + 4 * i, sizeof f);
  return f;
}

// Four elements of the eight rows from element `at`, read row-wise, widened
// as they are loaded (widening is exact) and transposed as doubles: fewer
// steps than transposing eight floats and widening each half after.
template <SumsOf kSums>
__attribute__((target("avx2,fma"), always_inline)) inline void sums_block(std::span<const float> q,
                                                                         const uint8_t* const rows[8], size_t at,
                                                                         __m256d& a_lo, __m256d& a_hi,
                                                                         __m256d& r_lo, __m256d& r_hi) {
  __m256d lo[4], hi[4];
  for (int k = 0; k < 4; ++k) {
    lo[k] = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(rows[k] + 4 * at)));
    hi[k] = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(rows[k + 4] + 4 * at)));
  }
  transpose_4x4(lo);
  transpose_4x4(hi);
  const __m256d x4 = _mm256_cvtps_pd(_mm_loadu_ps(q.data() + at));
  sums_step<kSums>(_mm256_permute4x64_pd(x4, 0x00), lo[0], hi[0], a_lo, a_hi, r_lo, r_hi);
  sums_step<kSums>(_mm256_permute4x64_pd(x4, 0x55), lo[1], hi[1], a_lo, a_hi, r_lo, r_hi);
  sums_step<kSums>(_mm256_permute4x64_pd(x4, 0xAA), lo[2], hi[2], a_lo, a_hi, r_lo, r_hi);
  sums_step<kSums>(_mm256_permute4x64_pd(x4, 0xFF), lo[3], hi[3], a_lo, a_hi, r_lo, r_hi);
}

// Blocks of eight elements, four at a time (sums_block); one line of each
// next row is fetched per 64 bytes of the rows read, the last line of each
// at the end.
template <SumsOf kSums>
__attribute__((target("avx2,fma"))) void sequential_sums_avx2_x8(std::span<const float> q,
                                                                const uint8_t* const rows[8],
                                                                const uint8_t* const next[8], double a[8],
                                                                double rr[8]) {
  __m256d a_lo = _mm256_setzero_pd(), a_hi = _mm256_setzero_pd();
  __m256d r_lo = _mm256_setzero_pd(), r_hi = _mm256_setzero_pd();
  const size_t n = q.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (i % 16 == 0) {
      for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + 4 * i), _MM_HINT_T0);
    }
    sums_block<kSums>(q, rows, i, a_lo, a_hi, r_lo, r_hi);
    sums_block<kSums>(q, rows, i + 4, a_lo, a_hi, r_lo, r_hi);
  }
  if (i + 4 <= n) {
    sums_block<kSums>(q, rows, i, a_lo, a_hi, r_lo, r_hi);
    i += 4;
  }
  if (n != 0) {
    for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + 4 * n - 1), _MM_HINT_T0);
  }
  for (; i < n; ++i) {
    sums_step<kSums>(_mm256_set1_pd(static_cast<double>(q[i])),
                     _mm256_cvtps_pd(_mm_set_ps(stored_float(rows[3], i), stored_float(rows[2], i),
                                                stored_float(rows[1], i), stored_float(rows[0], i))),
                     _mm256_cvtps_pd(_mm_set_ps(stored_float(rows[7], i), stored_float(rows[6], i),
                                                stored_float(rows[5], i), stored_float(rows[4], i))),
                     a_lo, a_hi, r_lo, r_hi);
  }
  _mm256_storeu_pd(a, a_lo);
  _mm256_storeu_pd(a + 4, a_hi);
  if constexpr (kSums == SumsOf::DotAndNorm) {
    _mm256_storeu_pd(rr, r_lo);
    _mm256_storeu_pd(rr + 4, r_hi);
  }
}

}  // namespace

void sequential_sums_f64_x8(std::span<const float> q, const uint8_t* const rows[8], const uint8_t* const next[8],
                            bool l2, double a[8], double rr[8]) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  if (wide) {
    if (l2) {
      sequential_sums_avx2_x8<SumsOf::L2>(q, rows, next, a, rr);
    } else {
      sequential_sums_avx2_x8<SumsOf::DotAndNorm>(q, rows, next, a, rr);
    }
    return;
  }
  for (int k = 0; k < 8; ++k) {
    double s = 0, n = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      const double x = q[i], y = stored_float(rows[k], i);
      if (l2) {
        s = s + (x - y) * (x - y);
      } else {
        s = s + x * y;
        n = n + y * y;
      }
    }
    a[k] = s;
    if (!l2) rr[k] = n;
  }
}

void sequential_dots_f64_x8(std::span<const float> q, const uint8_t* const rows[8], const uint8_t* const next[8],
                            double a[8]) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  if (wide) {
    sequential_sums_avx2_x8<SumsOf::Dot>(q, rows, next, a, nullptr);
    return;
  }
  double unused[8];
  sequential_sums_f64_x8(q, rows, next, false, a, unused);
}

double dot4(std::span<const float> a, std::span<const float> b) {
  static const bool avx2 = cpu_features().avx2;
  return avx2 ? inner_product_f64(a, b) : dot_product_kernel(a, b);
}

namespace {

// inner_product_f64 of `a` against four vectors: the same lane sums, the same
// final order, with `a`'s widened values loaded once. A product of two
// floats is exact in double, so a fused multiply-add rounds once, exactly as
// the addition of the product does.
__attribute__((target("avx2,fma"))) void inner_product_f64_x4(std::span<const float> a, const float* const b[4],
                                                              double out[4]) {
  const size_t n = a.size();
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a.data() + i));
    for (int k = 0; k < 4; ++k) acc[k] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[k] + i)), acc[k]);
  }
  for (int k = 0; k < 4; ++k) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[k]);
    double total = (l[0] + l[2]) + (l[1] + l[3]);
    for (size_t j = i; j < n; ++j) total = total + static_cast<double>(a[j]) * static_cast<double>(b[k][j]);
    out[k] = total;
  }
}

// One step of inner_product_f64_x8: elements [i, i + 4) of the eight rows
// into their chains.
__attribute__((target("avx2,fma"), always_inline)) inline void dot_step_x8(const float* a, const float* const b[8],
                                                                          size_t i, __m256d acc[8]) {
  const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(a + i));
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm_loadu_ps(b[k] + i)), acc[k]);
}

// inner_product_f64_x4 for eight vectors: eight independent chains keep
// both multiply-add ports busy where four wait on each other's latency. One
// line of each next vector is fetched per 64 bytes of the sums, the last
// line of each at the end. Sixteen elements a turn, so the loop's own
// count, test and fetches (the next rows' addresses do not stay in
// registers) come once per four steps: a ranking of many points runs
// little else. Each chain still takes its elements in order.
__attribute__((target("avx2,fma"))) void inner_product_f64_x8(std::span<const float> a, const float* const b[8],
                                                              const float* const next[8], double out[8]) {
  const size_t n = a.size();
  __m256d acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + i), _MM_HINT_T0);
    dot_step_x8(a.data(), b, i, acc);
    dot_step_x8(a.data(), b, i + 4, acc);
    dot_step_x8(a.data(), b, i + 8, acc);
    dot_step_x8(a.data(), b, i + 12, acc);
  }
  if (i + 4 <= n) {
    for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + i), _MM_HINT_T0);
  }
  for (; i + 4 <= n; i += 4) dot_step_x8(a.data(), b, i, acc);
  if (n != 0) {
    for (int k = 0; k < 8; ++k) _mm_prefetch(reinterpret_cast<const char*>(next[k] + n - 1), _MM_HINT_T0);
  }
  for (int k = 0; k < 8; ++k) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[k]);
    double total = (l[0] + l[2]) + (l[1] + l[3]);
    for (size_t j = i; j < n; ++j) total = total + static_cast<double>(a[j]) * static_cast<double>(b[k][j]);
    out[k] = total;
  }
}

// inner_product_f64 of eight vectors each with itself: the same lane sums
// and final order per vector, its eight chains side by side.
__attribute__((target("avx2,fma"))) void self_inner_products_f64_x8(const float* const v[8], size_t n,
                                                                    double out[8]) {
  __m256d acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 8; ++k) {
      const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(v[k] + i));
      acc[k] = _mm256_fmadd_pd(x, x, acc[k]);
    }
  }
  for (int k = 0; k < 8; ++k) {
    alignas(32) double l[4];
    _mm256_store_pd(l, acc[k]);
    double total = (l[0] + l[2]) + (l[1] + l[3]);
    for (size_t j = i; j < n; ++j) total = total + static_cast<double>(v[k][j]) * static_cast<double>(v[k][j]);
    out[k] = total;
  }
}

}  // namespace

void dot4_x8(std::span<const float> a, const float* const b[8], const float* const next[8], double out[8]) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  if (wide) {
    inner_product_f64_x8(a, b, next, out);
    return;
  }
  for (int k = 0; k < 8; ++k) out[k] = dot_product_kernel(a, std::span<const float>(b[k], a.size()));
}

void dot4_self_x8(const float* const v[8], size_t n, double out[8]) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  if (wide) {
    self_inner_products_f64_x8(v, n, out);
    return;
  }
  for (int k = 0; k < 8; ++k) out[k] = dot4(std::span<const float>(v[k], n), std::span<const float>(v[k], n));
}

void dot4_x4(std::span<const float> a, const float* const b[4], double out[4]) {
  static const bool wide = cpu_features().avx2 && cpu_features().fma;
  if (wide) {
    inner_product_f64_x4(a, b, out);
    return;
  }
  for (int k = 0; k < 4; ++k) out[k] = dot_product_kernel(a, std::span<const float>(b[k], a.size()));
}

namespace {

__attribute__((target("avx2,fma"))) void dot_f32_avx2_x4(std::span<const float> a, const float* const b[4],
                                                          float out[4]) {
  const size_t n = a.size();
  // Named accumulators and pointers: kept in registers at every
  // optimisation level.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a.data() + i);
    acc0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b0 + i), acc0);
    acc1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b1 + i), acc1);
    acc2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b2 + i), acc2);
    acc3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b3 + i), acc3);
  }
  const __m256 acc[4] = {acc0, acc1, acc2, acc3};
  for (int k = 0; k < 4; ++k) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc[k]), _mm256_extractf128_ps(acc[k], 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    float t = _mm_cvtss_f32(s);
    for (size_t j = i; j < n; ++j) t = t + a[j] * b[k][j];
    out[k] = t;
  }
}

void dot_f32_portable_x4(std::span<const float> a, const float* const b[4], float out[4]) {
  float t[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < a.size(); ++i) {
    for (int k = 0; k < 4; ++k) t[k] = t[k] + a[i] * b[k][i];
  }
  for (int k = 0; k < 4; ++k) out[k] = t[k];
}

}  // namespace

void dot_f32_x4(std::span<const float> a, const float* const b[4], float out[4]) {
  static const bool avx2 = cpu_features().avx2 && cpu_features().fma;
  if (avx2) {
    dot_f32_avx2_x4(a, b, out);
    return;
  }
  dot_f32_portable_x4(a, b, out);
}

double dot_estimate_error(size_t n) {
  // gamma_m = m u / (1 - m u) with u = 2^-24 and m = n + 8 roundings, taken
  // generously: 1.01 m u covers the denominator while m u stays below 1 %.
  const double m = static_cast<double>(n) + 8.0;
  const double mu = m * 0x1p-24;
  return mu < 0.01 ? 1.01 * mu : INFINITY;
}

double cosine_estimate_slack(size_t n) {
  // The sum of |a_i b_i| is at most |a| |b|, which the norms computed in
  // double meet to far better than 1e-9; the exact double sum errs by less
  // than n 2^-53, and rounding the distance (at most 2) to single precision
  // by 2^-23: 2^-22 covers both.
  return dot_estimate_error(n) * (1.0 + 1e-9) + 0x1p-22;
}

double inner_product(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) length_mismatch("inner-product vectors must have equal lengths", a.size(), b.size());
  double r = -0.0;
  for (size_t i = 0; i < a.size(); ++i) r = r + static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return r;
}

void inner_product_x4(std::span<const float> a, const float* const b[4], double out[4]) {
  // Four independent chains, each in index order: the additions of one chain
  // overlap those of the others.
  double r0 = -0.0, r1 = -0.0, r2 = -0.0, r3 = -0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i];
    r0 = r0 + x * static_cast<double>(b[0][i]);
    r1 = r1 + x * static_cast<double>(b[1][i]);
    r2 = r2 + x * static_cast<double>(b[2][i]);
    r3 = r3 + x * static_cast<double>(b[3][i]);
  }
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) length_mismatch("cosine vectors must have equal lengths", a.size(), b.size());
  double dot = dot4(a, b);
  double aa = dot4(a, a);
  double bb = dot4(b, b);
  return cosine_from_parts(dot, std::sqrt(aa), std::sqrt(bb));
}

float metric_distance(uint8_t metric, std::span<const float> a, std::span<const float> b) {
  switch (metric) {
    case kMetricL2: return l2_squared_distance(a, b);
    case kMetricInnerProduct: return -static_cast<float>(inner_product(a, b));
    default: return cosine_distance(a, b);
  }
}

}  // namespace dz::orvex
