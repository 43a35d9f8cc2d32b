#include "vector/orvex/quantize.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vector/orvex/distance.hpp"
#include "vector/orvex/parallel.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {

namespace {

uint8_t code_of(double quotient) {
  double r = std::round(quotient);  // halves away from zero
  if (!(r > 0.0)) return 0;         // NaN and negatives map to 0
  if (r >= 255.0) return 255;
  return static_cast<uint8_t>(r);
}

// From this many sampled points on, the dimensions' bounds are found on the
// pool: below it one pass here costs less than handing the work out.
constexpr size_t kBoundsOnPoolMinSample = 2048;

bool integer_bytes(const ZeroizedFloats& values) {
  for (float v : values) {
    if (!(v >= 0.0f && v <= 255.0f) || v != std::round(v)) return false;
  }
  return true;
}

}  // namespace

Sq8Codes Sq8Codes::train(const PointStore& store) {
  const size_t n = store.count();
  const size_t d = store.dim();
  const ZeroizedFloats& values = store.vectors();
  Sq8Codes out;
  out.dim = d;
  out.mins.resize(d);
  out.scales.resize(d);
  out.codes.resize(n * d);
  if (integer_bytes(values)) {
    for (size_t j = 0; j < d; ++j) {
      out.mins[j] = 0.0f;
      out.scales[j] = 1.0f;
    }
    for (size_t i = 0; i < n * d; ++i) out.codes[i] = code_of(values[i]);
    return out;
  }
  std::vector<float> lo(d), hi(d);
  if (n <= 199) {
    for (size_t j = 0; j < d; ++j) lo[j] = hi[j] = values[j];
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < d; ++j) {
        float v = values[i * d + j];
        if (v < lo[j]) lo[j] = v;
        if (v > hi[j]) hi[j] = v;
      }
    }
  } else {
    const size_t s = std::min<size_t>(n, 10000);
    const size_t a = s / 200;
    const size_t b = std::min(s - 1, std::max(s - a - 1, a + 1));
    // Each dimension's bounds depend on its own sample alone: a stretch of
    // dimensions per pool index, each with its own keys.
    auto bound = [&](size_t from, size_t to) {
      std::vector<uint32_t> keys(s);
      for (size_t j = from; j < to; ++j) {
        for (size_t k = 0; k < s; ++k) keys[k] = order_key(values[(k * n / s) * d + j]);
        // The a-th and b-th smallest keys (a < b), as a full sort places
        // them: only their values are used, and they are the same whatever
        // order equal keys end in.
        std::nth_element(keys.begin(), keys.begin() + a, keys.end());
        lo[j] = key_to_float(keys[a]);
        std::nth_element(keys.begin() + a + 1, keys.begin() + b, keys.end());
        hi[j] = key_to_float(keys[b]);
      }
      secure_zero(keys.data(), keys.size() * sizeof(uint32_t));
    };
    constexpr size_t kDimsPerStretch = 8;
    if (s < kBoundsOnPoolMinSample) {
      bound(0, d);
    } else {
      run_indexed(ThreadPool::global(), (d + kDimsPerStretch - 1) / kDimsPerStretch,
                  [&](size_t k) { bound(k * kDimsPerStretch, std::min(d, (k + 1) * kDimsPerStretch)); });
    }
  }
  for (size_t j = 0; j < d; ++j) {
    out.mins[j] = lo[j];
    double delta = static_cast<double>(hi[j]) - static_cast<double>(lo[j]);
    out.scales[j] = delta > 0.0 ? static_cast<float>(delta / 255.0) : 1.0f;
  }
  secure_zero(lo.data(), lo.size() * sizeof(float));
  secure_zero(hi.data(), hi.size() * sizeof(float));
  // Each code depends on its own value alone: large stores are encoded a
  // stretch of points per pool index.
  auto encode = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      for (size_t j = 0; j < d; ++j) {
        double q = (static_cast<double>(values[i * d + j]) - static_cast<double>(out.mins[j])) /
                   static_cast<double>(out.scales[j]);
        out.codes[i * d + j] = code_of(q);
      }
    }
  };
  constexpr size_t kStretch = 2048;
  if (n < 2 * kStretch) {
    encode(0, n);
  } else {
    run_indexed(ThreadPool::global(), (n + kStretch - 1) / kStretch,
                [&](size_t k) { encode(k * kStretch, std::min(n, (k + 1) * kStretch)); });
  }
  return out;
}

OrvexResult<Sq8Codes> Sq8Codes::empty(size_t dim) {
  return from_parts(ZeroizedBytes(), Zeroizing<float>(dim, 0.0f), Zeroizing<float>(dim, 1.0f), dim);
}

OrvexResult<Sq8Codes> Sq8Codes::from_parts(ZeroizedBytes codes, Zeroizing<float> mins, Zeroizing<float> scales,
                                           size_t dim) {
  if (dim == 0) return fail(OrvexError::invalid_format("SQ8 dimension must be greater than zero"));
  if (mins.size() != dim || scales.size() != dim) {
    return fail(OrvexError::invalid_format("SQ8 mins/scales lengths (" + std::to_string(mins.size()) + "/" +
                                           std::to_string(scales.size()) + ") must equal dimension " +
                                           std::to_string(dim)));
  }
  if (codes.size() % dim != 0) {
    return fail(OrvexError::invalid_format("SQ8 code length " + std::to_string(codes.size()) +
                                           " must be divisible by dimension " + std::to_string(dim)));
  }
  if (codes.size() / dim >= (uint64_t{1} << 32)) {
    return fail(OrvexError::overflow("SQ8 point count exceeds the u32 identifier space"));
  }
  for (size_t j = 0; j < dim; ++j) {
    if (!std::isfinite(mins[j])) {
      return fail(OrvexError::invalid_format("SQ8 minimum for dimension " + std::to_string(j) + " is not finite"));
    }
  }
  for (size_t j = 0; j < dim; ++j) {
    float s = scales[j];
    if (!std::isfinite(s) || !(s > 0.0f)) {
      return fail(OrvexError::invalid_format("SQ8 scale for dimension " + std::to_string(j) +
                                             " must be finite and positive, got " + fmt_float(s)));
    }
  }
  const double bound = value_bound(dim);
  auto reconstructs = [&](size_t j, uint8_t code) {
    double r = static_cast<double>(scales[j]) * static_cast<double>(code) + static_cast<double>(mins[j]);
    float fused = std::fmaf(static_cast<float>(code), scales[j], mins[j]);
    return std::isfinite(r) && std::fabs(r) <= bound && std::isfinite(fused) &&
           std::fabs(static_cast<double>(fused)) <= bound;
  };
  // Both reconstructions grow with the code (the scale is positive, and a
  // result rounded once keeps the order of the exact values), so when codes
  // 0 and 255 of every dimension stay in bounds every code does, and the
  // walk that names the first offending code is not needed.
  bool extremes_fit = true;
  for (size_t j = 0; j < dim && extremes_fit; ++j) extremes_fit = reconstructs(j, 0) && reconstructs(j, 255);
  for (size_t f = 0; !extremes_fit && f < codes.size(); ++f) {
    size_t j = f % dim;
    if (!reconstructs(j, codes[f])) {
      double r = static_cast<double>(scales[j]) * static_cast<double>(codes[f]) + static_cast<double>(mins[j]);
      return fail(OrvexError::invalid_format("SQ8 reconstructed value at flat index " + std::to_string(f) +
                                             " must remain finite with absolute magnitude at most " +
                                             fmt_double(bound) + " for dimension " + std::to_string(dim) +
                                             ", got " + fmt_double(r)));
    }
  }
  Sq8Codes out;
  out.codes = std::move(codes);
  out.mins = std::move(mins);
  out.scales = std::move(scales);
  out.dim = dim;
  return out;
}

float Sq8Codes::code_distance(size_t a, size_t b) const {
  const uint8_t* ca = codes.data() + a * dim;
  const uint8_t* cb = codes.data() + b * dim;
  const size_t d = std::min(dim, scales.size());
  double sum = -0.0;
  for (size_t j = 0; j < d; ++j) {
    double t = static_cast<double>(scales[j]) * (static_cast<double>(ca[j]) - static_cast<double>(cb[j]));
    sum = sum + t * t;
  }
  return static_cast<float>(sum);
}

namespace {

float l2_portable(const Sq8Codes& q, std::span<const float> query, const uint8_t* c) {
  float t = -0.0f;
  for (size_t i = 0; i < q.dim; ++i) {
    float diff = query[i] - std::fmaf(static_cast<float>(c[i]), q.scales[i], q.mins[i]);
    t = t + diff * diff;
  }
  return t;
}

__attribute__((target("avx2,fma"))) float l2_fma(const Sq8Codes& q, std::span<const float> query, const uint8_t* c) {
  const size_t dim = q.dim;
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    int64_t raw;
    std::memcpy(&raw, c + i, 8);
    __m256 cf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(raw)));
    __m256 rec = _mm256_fmadd_ps(cf, _mm256_loadu_ps(q.scales.data() + i), _mm256_loadu_ps(q.mins.data() + i));
    __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(query.data() + i), rec);
    acc = _mm256_fmadd_ps(diff, diff, acc);
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float t = l[0];
  for (int k = 1; k < 8; ++k) t = t + l[k];
  for (; i < dim; ++i) {
    float diff = query[i] - std::fmaf(static_cast<float>(c[i]), q.scales[i], q.mins[i]);
    t = t + diff * diff;
  }
  return t;
}

// Four copies of l2_fma's lane order, interleaved.
__attribute__((target("avx2,fma"))) void l2_fma_x4(const Sq8Codes& q, std::span<const float> query,
                                                   const uint8_t* const c[4], float out[4]) {
  const size_t dim = q.dim;
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    const __m256 scale = _mm256_loadu_ps(q.scales.data() + i);
    const __m256 min = _mm256_loadu_ps(q.mins.data() + i);
    const __m256 x = _mm256_loadu_ps(query.data() + i);
    for (int k = 0; k < 4; ++k) {
      int64_t raw;
      std::memcpy(&raw, c[k] + i, 8);
      __m256 cf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(raw)));
      __m256 diff = _mm256_sub_ps(x, _mm256_fmadd_ps(cf, scale, min));
      acc[k] = _mm256_fmadd_ps(diff, diff, acc[k]);
    }
  }
  // Lane j of the four accumulators side by side in one register (the low
  // half holds lanes 0-3, the high half 4-7), so that the eight lanes of all
  // four points are added in lane order by seven additions.
  const __m256 ab_lo = _mm256_unpacklo_ps(acc[0], acc[1]), ab_hi = _mm256_unpackhi_ps(acc[0], acc[1]);
  const __m256 cd_lo = _mm256_unpacklo_ps(acc[2], acc[3]), cd_hi = _mm256_unpackhi_ps(acc[2], acc[3]);
  const __m256 lane04 = _mm256_shuffle_ps(ab_lo, cd_lo, 0x44), lane15 = _mm256_shuffle_ps(ab_lo, cd_lo, 0xEE);
  const __m256 lane26 = _mm256_shuffle_ps(ab_hi, cd_hi, 0x44), lane37 = _mm256_shuffle_ps(ab_hi, cd_hi, 0xEE);
  __m128 t = _mm256_castps256_ps128(lane04);
  t = _mm_add_ps(t, _mm256_castps256_ps128(lane15));
  t = _mm_add_ps(t, _mm256_castps256_ps128(lane26));
  t = _mm_add_ps(t, _mm256_castps256_ps128(lane37));
  t = _mm_add_ps(t, _mm256_extractf128_ps(lane04, 1));
  t = _mm_add_ps(t, _mm256_extractf128_ps(lane15, 1));
  t = _mm_add_ps(t, _mm256_extractf128_ps(lane26, 1));
  t = _mm_add_ps(t, _mm256_extractf128_ps(lane37, 1));
  _mm_storeu_ps(out, t);
  for (size_t j = i; j < dim; ++j) {
    for (int k = 0; k < 4; ++k) {
      float diff = query[j] - std::fmaf(static_cast<float>(c[k][j]), q.scales[j], q.mins[j]);
      out[k] = out[k] + diff * diff;
    }
  }
}

bool has_fma() {
  static const bool fma = cpu_features().avx2 && cpu_features().fma;
  return fma;
}

}  // namespace

float Sq8Codes::l2_to_query_portable(std::span<const float> query, size_t p) const {
  return l2_portable(*this, query, codes.data() + p * dim);
}

float Sq8Codes::l2_to_query_fma(std::span<const float> query, size_t p) const {
  return l2_fma(*this, query, codes.data() + p * dim);
}

float Sq8Codes::l2_to_query_code(std::span<const float> query, const uint8_t* code) const {
  return has_fma() ? l2_fma(*this, query, code) : l2_portable(*this, query, code);
}

float Sq8Codes::l2_to_query(std::span<const float> query, size_t p) const {
  return l2_to_query_code(query, codes.data() + p * dim);
}

void Sq8Codes::l2_to_query_codes_x4(std::span<const float> query, const uint8_t* const code[4], float out[4]) const {
  if (has_fma()) {
    l2_fma_x4(*this, query, code, out);
    return;
  }
  for (int k = 0; k < 4; ++k) out[k] = l2_portable(*this, query, code[k]);
}

void Sq8Codes::l2_to_query_x4(std::span<const float> query, const uint32_t p[4], float out[4]) const {
  const uint8_t* c[4];
  for (int k = 0; k < 4; ++k) c[k] = codes.data() + size_t{p[k]} * dim;
  l2_to_query_codes_x4(query, c, out);
}

bool Sq8Codes::same_as(const Sq8Codes& o) const {
  if (codes.size() != o.codes.size() || mins.size() != o.mins.size() || scales.size() != o.scales.size()) return false;
  if (!codes.empty() && std::memcmp(codes.data(), o.codes.data(), codes.size()) != 0) return false;
  for (size_t j = 0; j < mins.size(); ++j) {
    if (!(mins[j] == o.mins[j])) return false;
  }
  for (size_t j = 0; j < scales.size(); ++j) {
    if (!(scales[j] == o.scales[j])) return false;
  }
  return true;
}

}  // namespace dz::orvex
