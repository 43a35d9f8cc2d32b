// Distance kernels against scalar emulations of their exact accumulation
// orders, and against a double-precision oracle for accuracy.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vector/orvex/distance.hpp"

namespace dz::orvex {
namespace {

using Vec = std::vector<float>;

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Emulations written from the kernel orders; compiled without contraction,
// so every a * b + c here is two roundings unless spelled fmaf.
float emu_portable(const Vec& a, const Vec& b) {
  float t = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

float emu_sse(const Vec& a, const Vec& b) {
  float l[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    for (int j = 0; j < 4; ++j) {
      float d = a[i + j] - b[i + j];
      l[j] = l[j] + d * d;
    }
  }
  float t = (l[2] + l[3]) + (l[0] + l[1]);
  for (; i < a.size(); ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

float emu_avx2(const Vec& a, const Vec& b, bool fused_lanes = true) {
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    for (int j = 0; j < 8; ++j) {
      float d = a[i + j] - b[i + j];
      l[j] = fused_lanes ? std::fmaf(d, d, l[j]) : l[j] + d * d;
    }
  }
  float s[4];
  for (int k = 0; k < 4; ++k) s[k] = l[k] + l[k + 4];
  float t = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < a.size(); ++i) {
    float d = a[i] - b[i];
    t = t + d * d;
  }
  return t;
}

double emu_dot4(const Vec& a, const Vec& b) {
  double l[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    for (int j = 0; j < 4; ++j) l[j] = l[j] + double(a[i + j]) * double(b[i + j]);
  }
  double r = (l[0] + l[2]) + (l[1] + l[3]);
  for (; i < a.size(); ++i) r = r + double(a[i]) * double(b[i]);
  return r;
}

double oracle_l2(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return s;
}

Vec random_vec(std::mt19937_64& rng, size_t n, float scale = 4.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  Vec v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

bool have_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

TEST(DistanceKernels, EveryPathFollowsItsOrderBitForBit) {
  std::mt19937_64 rng(7);
  for (size_t n = 0; n <= 40; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      Vec a = random_vec(rng, n), b = random_vec(rng, n);
      ASSERT_EQ(bits(l2_squared_portable(a, b)), bits(emu_portable(a, b))) << n;
      if (cpu_features().sse3) {
        ASSERT_EQ(bits(l2_squared_sse(a, b)), bits(emu_sse(a, b))) << n;
      }
      if (have_avx2_fma()) {
        ASSERT_EQ(bits(l2_squared_avx2(a, b)), bits(emu_avx2(a, b))) << n;
      }
      ASSERT_EQ(bits(dot_product_kernel(a, b)), bits(emu_dot4(a, b))) << n;
      if (cpu_features().avx2) {
        ASSERT_EQ(bits(inner_product_f64(a, b)), bits(dot_product_kernel(a, b))) << n;
      }
      // Every path stays close to the exact value.
      double exact = oracle_l2(a, b);
      ASSERT_NEAR(l2_squared_distance(a, b), exact, 1e-5 * (1 + exact)) << n;
    }
  }
}

TEST(DistanceKernels, FourAndEightAtOnceEqualOneAtATime) {
  std::mt19937_64 rng(17);
  for (size_t n = 0; n <= 40; ++n) {
    Vec a = random_vec(rng, n);
    Vec b[4] = {random_vec(rng, n), random_vec(rng, n), random_vec(rng, n), random_vec(rng, n)};
    const float* ptrs[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
    float out[4];
    l2_squared_distance_x4(a, ptrs, out);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(bits(out[k]), bits(l2_squared_distance(a, b[k]))) << n;
    double dots[4];
    inner_product_x4(a, ptrs, dots);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(bits(dots[k]), bits(inner_product(a, b[k]))) << n;
    dot4_x4(a, ptrs, dots);
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(bits(dots[k]), bits(dot4(a, b[k]))) << n;
      ASSERT_EQ(bits(dots[k]), bits(dot_product_kernel(a, b[k]))) << n;
    }
    // Eight at once, rows repeated, the next rows being any others.
    const float* eight[8] = {b[0].data(), b[1].data(), b[2].data(), b[3].data(),
                             b[3].data(), b[2].data(), b[1].data(), a.data()};
    const float* next[8] = {b[3].data(), b[3].data(), b[3].data(), b[3].data(),
                            b[0].data(), b[0].data(), b[0].data(), b[0].data()};
    double dots8[8];
    dot4_x8(a, eight, next, dots8);
    for (int k = 0; k < 8; ++k) {
      ASSERT_EQ(bits(dots8[k]), bits(dot4(a, std::span<const float>(eight[k], n)))) << n << " of eight " << k;
    }
    // Each of eight with itself.
    dot4_self_x8(eight, n, dots8);
    for (int k = 0; k < 8; ++k) {
      const std::span<const float> v(eight[k], n);
      ASSERT_EQ(bits(dots8[k]), bits(dot_product_kernel(v, v))) << n << " of eight with itself " << k;
    }
  }
}

// Eight rows at once at embedding widths, which the kernel takes sixteen
// elements a turn: each row's sum is its one-row sum to the bit whatever
// the width leaves after the last whole turn (no element, a lone step of
// four, single elements), for zero rows and a row repeated. Elements
// spread over many binades, so that the double sums round and a term taken
// out of its order shows in the bits.
TEST(DistanceKernels, EightAtOnceEqualOneAtATimeAtEmbeddingWidths) {
  std::mt19937_64 rng(29);
  auto spread_vec = [&](size_t n) {
    Vec v = random_vec(rng, n);
    for (float& x : v) x = std::ldexp(x, static_cast<int>(rng() % 61) - 30);
    return v;
  };
  for (size_t n : {44, 63, 127, 380, 383, 384, 385, 387, 388, 391, 396, 768, 1023}) {
    Vec a = spread_vec(n);
    std::vector<Vec> rows;
    for (int k = 0; k < 6; ++k) rows.push_back(spread_vec(n));
    rows.push_back(Vec(n, 0.0f));
    const float* eight[8] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[6].data(),
                             rows[3].data(), rows[4].data(), rows[5].data(), rows[1].data()};
    const float* next[8] = {rows[5].data(), rows[4].data(), rows[3].data(), rows[2].data(),
                            rows[1].data(), rows[0].data(), rows[6].data(), a.data()};
    double dots8[8];
    dot4_x8(a, eight, next, dots8);
    for (int k = 0; k < 8; ++k) {
      const std::span<const float> row(eight[k], n);
      ASSERT_EQ(bits(dots8[k]), bits(dot4(a, row))) << n << " of eight " << k;
      ASSERT_EQ(bits(dots8[k]), bits(dot_product_kernel(a, row))) << n << " of eight " << k;
    }
  }
}

// The eight-row sums equal one row summed alone, one term at a time, to the
// bit (also for widths that are no multiple of eight, large magnitudes,
// signed zeros, one row standing in several places, and rows read where
// they lie at every byte offset, as stored values hold them), and the
// products summed without the squares are the same bits.
TEST(DistanceKernels, SequentialSumsOfEightRowsEqualOneRowAtATime) {
  std::mt19937_64 rng(11);
  for (size_t n : {0, 1, 3, 4, 7, 8, 9, 16, 33, 384}) {
    Vec q = random_vec(rng, n);
    Vec b[8];
    for (Vec& v : b) v = random_vec(rng, n);
    if (n > 2) {
      q[1] = 3.0e20f;
      b[2][0] = -0.0f;
      b[3][n - 1] = -7.5e-30f;
      b[6][n - 2] = 1.0e-38f;
    }
    // Row k copied to byte offset k % 4 past an aligned start.
    std::vector<uint8_t> stored[8];
    const uint8_t* ptrs[8];
    for (int k = 0; k < 8; ++k) {
      const Vec& row = k == 7 ? b[0] : b[k];
      stored[k].assign(32 + 4 * n, 0);
      const size_t at = (16 - reinterpret_cast<uintptr_t>(stored[k].data()) % 16) % 16 + k % 4;
      if (n != 0) std::memcpy(stored[k].data() + at, row.data(), 4 * n);
      ptrs[k] = stored[k].data() + at;
      ASSERT_EQ(reinterpret_cast<uintptr_t>(ptrs[k]) % 4, static_cast<uintptr_t>(k % 4));
    }
    for (bool l2 : {false, true}) {
      double a[8], rr[8];
      sequential_sums_f64_x8(q, ptrs, ptrs, l2, a, rr);
      for (int k = 0; k < 8; ++k) {
        const Vec& row = k == 7 ? b[0] : b[k];
        double want_a = 0, want_rr = 0;
        for (size_t i = 0; i < n; ++i) {
          const double x = q[i], y = row[i];
          want_a = want_a + (l2 ? (x - y) * (x - y) : x * y);
          want_rr = want_rr + y * y;
        }
        ASSERT_EQ(bits(a[k]), bits(want_a)) << n << (l2 ? " l2" : "") << " row " << k;
        if (!l2) ASSERT_EQ(bits(rr[k]), bits(want_rr)) << n << " row " << k;
      }
    }
    // The products alone, for rows whose sums of squares are kept.
    double a[8], rr[8], dots[8];
    sequential_sums_f64_x8(q, ptrs, ptrs, false, a, rr);
    sequential_dots_f64_x8(q, ptrs, ptrs, dots);
    for (int k = 0; k < 8; ++k) ASSERT_EQ(bits(dots[k]), bits(a[k])) << n << " row " << k;
  }
}

TEST(DistanceKernels, DispatchFollowsProcessorFeatures) {
  const CpuFeatures& f = cpu_features();
  L2Path want = (f.avx2 && f.fma) ? L2Path::Avx2 : f.sse3 ? L2Path::Sse : L2Path::Portable;
  EXPECT_EQ(l2_path(), want);
  std::mt19937_64 rng(3);
  Vec a = random_vec(rng, 37), b = random_vec(rng, 37);
  float expect = want == L2Path::Avx2 ? emu_avx2(a, b) : want == L2Path::Sse ? emu_sse(a, b) : emu_portable(a, b);
  EXPECT_EQ(bits(l2_squared_distance(a, b)), bits(expect));
}

TEST(DistanceKernels, EmptyInputsAndSignedZeros) {
  Vec e;
  EXPECT_EQ(bits(l2_squared_portable(e, e)), bits(-0.0f));
  EXPECT_EQ(bits(l2_squared_sse(e, e)), bits(0.0f));
  if (have_avx2_fma()) {
    EXPECT_EQ(bits(l2_squared_avx2(e, e)), bits(0.0f));
  }
  EXPECT_EQ(bits(dot_product_kernel(e, e)), bits(0.0));
  EXPECT_EQ(bits(inner_product(e, e)), bits(-0.0));
  EXPECT_EQ(cosine_distance(e, e), 1.0f);
}

TEST(DistanceKernels, NoContractionOutsideTheFusedLanes) {
  // Search a seeded stream for inputs where fusing would change the result,
  // then require the unfused answer from every path that must not fuse.
  std::mt19937_64 rng(11);
  bool tail_guard = false, lane_guard = false;
  for (int tries = 0; tries < 200000 && !(tail_guard && lane_guard); ++tries) {
    Vec a = random_vec(rng, 9, 1.0f), b = random_vec(rng, 9, 1.0f);
    // Tail and portable loop: t + d*d with two roundings.
    float t = -0.0f, fused = -0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
      float d = a[i] - b[i];
      t = t + d * d;
      fused = std::fmaf(d, d, fused);
    }
    if (!tail_guard && bits(t) != bits(fused)) {
      tail_guard = true;
      EXPECT_EQ(bits(l2_squared_portable(a, b)), bits(t));
      Vec a5(a.begin(), a.begin() + 5), b5(b.begin(), b.begin() + 5);
      // Length 5 runs only the AVX2 tail onto the zero accumulator.
      if (have_avx2_fma()) {
        EXPECT_EQ(bits(l2_squared_avx2(a5, b5)), bits(emu_avx2(a5, b5)));
      }
    }
    // AVX2 lanes: fused, and distinguishable from unfused lanes.
    Vec a16 = random_vec(rng, 16, 1.0f), b16 = random_vec(rng, 16, 1.0f);
    if (!lane_guard && bits(emu_avx2(a16, b16, true)) != bits(emu_avx2(a16, b16, false))) {
      lane_guard = true;
      if (have_avx2_fma()) {
        EXPECT_EQ(bits(l2_squared_avx2(a16, b16)), bits(emu_avx2(a16, b16, true)));
      }
      EXPECT_EQ(bits(l2_squared_sse(a16, b16)), bits(emu_sse(a16, b16)));
    }
  }
  EXPECT_TRUE(tail_guard);
  EXPECT_TRUE(lane_guard);
}

TEST(DistanceKernels, InnerProductAndCosine) {
  Vec a = {1, 2, 3}, b = {4, -5, 6};
  EXPECT_EQ(inner_product(a, b), 12.0);
  EXPECT_EQ(metric_distance(kMetricInnerProduct, a, b), -12.0f);
  Vec zero = {0, 0, 0};
  EXPECT_EQ(cosine_distance(zero, a), 1.0f);
  EXPECT_EQ(cosine_distance(a, zero), 1.0f);
  Vec neg = {-1, -2, -3};
  EXPECT_EQ(cosine_distance(a, neg), 2.0f);
  float self = cosine_distance(a, a);
  EXPECT_GE(self, 0.0f);
  EXPECT_LT(self, 1e-6f);
  // A NaN propagates through the clamp instead of becoming a bound.
  Vec nan = {std::nanf(""), 1, 1};
  EXPECT_TRUE(std::isnan(cosine_distance(nan, a)));
  // Cosine through cached norms equals the from-scratch form.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100; ++i) {
    Vec x = random_vec(rng, 13), y = random_vec(rng, 13);
    float direct = cosine_distance(x, y);
    float cached = cosine_from_parts(dot4(x, y), std::sqrt(dot4(x, x)), std::sqrt(dot4(y, y)));
    ASSERT_EQ(bits(direct), bits(cached));
  }
}

TEST(DistanceKernels, OrderKeyIsTotalOrder) {
  std::vector<float> ascending = {-std::nanf(""), -INFINITY, -3.0f, -1e-45f, -0.0f, 0.0f, 1e-45f, 2.0f, INFINITY,
                                  std::nanf("")};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(order_key(ascending[i]), order_key(ascending[i + 1])) << i;
    EXPECT_EQ(bits(key_to_float(order_key(ascending[i]))), bits(ascending[i]));
  }
}

}  // namespace
}  // namespace dz::orvex
