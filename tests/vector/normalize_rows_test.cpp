// Rows scaled to unit length, against the one-row-at-a-time loop written out
// here: every bit of every row, whatever the row count (groups of eight and
// the rows left over, and arrays large enough to be scaled in stretches on
// the pool), the width (whole vector blocks and partial ones) and
// the values (tiny, huge, subnormal, signed zeros, all-zero rows, NaN and
// infinities, which leave their row unchanged).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/orvex/distance.hpp"
#include "vector/orvex/point.hpp"

namespace dz::orvex {
namespace {

void normalize_one_by_one(std::vector<float>& values, size_t dim) {
  for (size_t off = 0; off + dim <= values.size(); off += dim) {
    double sum = 0.0;
    for (size_t j = 0; j < dim; ++j) sum = sum + static_cast<double>(values[off + j]) * static_cast<double>(values[off + j]);
    if (!(sum > 0.0)) continue;
    const double norm = std::sqrt(sum);
    for (size_t j = 0; j < dim; ++j) values[off + j] = static_cast<float>(static_cast<double>(values[off + j]) / norm);
  }
}

// A row of one of several shapes: spread normals, a wide range of scales
// (so the squares' low bits matter), subnormals, zeros, one odd value.
std::vector<float> random_row(std::mt19937_64& rng, size_t dim) {
  std::vector<float> row(dim);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-60, 60);
  const int shape = static_cast<int>(rng() % 8);
  for (float& v : row) {
    switch (shape) {
      case 0: v = 0.0f; break;
      case 1: v = (rng() % 2) ? -0.0f : 0.0f; break;
      case 2: v = std::ldexp(normal(rng), exponent(rng)); break;
      case 3: v = std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 1000); break;
      default: v = normal(rng); break;
    }
  }
  if (shape == 7 && dim != 0) {
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3e38f, 1e-45f};
    row[rng() % dim] = odd[rng() % 5];
  }
  return row;
}

TEST(NormalizeRows, EveryBitEqualsTheOneRowLoop) {
  const uint64_t seed = std::getenv("DZ_SEED") ? std::stoull(std::getenv("DZ_SEED")) : 20261217u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const size_t dim : {1u, 3u, 4u, 7u, 8u, 9u, 12u, 100u, 384u, 385u}) {
    for (const size_t rows : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{23},
                              size_t{41}, 2 * kRowStretch + 13}) {
      std::vector<float> values;
      for (size_t r = 0; r < rows; ++r) {
        const std::vector<float> row = random_row(rng, dim);
        values.insert(values.end(), row.begin(), row.end());
      }
      // A partial row at the end stays as it is.
      const size_t partial = dim > 1 ? rng() % dim : 0;
      for (size_t j = 0; j < partial; ++j) values.push_back(static_cast<float>(j) + 2.0f);
      std::vector<float> want = values;
      normalize_one_by_one(want, dim);
      normalize_rows(values, dim);
      for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(want[i]))
            << "dim " << dim << ", rows " << rows << ", row " << i / dim << ", element " << i % dim;
      }
    }
  }
}

// The cosine norm cache, taken eight points at a time (a large store in
// stretches on the pool): each norm the square root of the point's own dot4,
// and the first point that is neither zero nor unit length (in point order,
// whichever group or stretch it falls in) the one refused.
TEST(NormalizeRows, CosineNormsEqualOnePointAtATime) {
  std::mt19937_64 rng(20261218u);
  for (const size_t dim : {1u, 5u, 384u}) {
    for (const size_t count : {size_t{1}, size_t{8}, size_t{19}, 3 * kRowStretch + 5}) {
      std::vector<float> values;
      for (size_t r = 0; r < count; ++r) {
        const std::vector<float> row = random_row(rng, dim);
        for (const float v : row) values.push_back(std::isfinite(v) ? v : 1.0f);
      }
      normalize_rows(values, dim);
      auto norms = cosine_norm_cache(PointStore::create(ZeroizedFloats(values), dim, {}).value(), kMetricCosine);
      ASSERT_TRUE(norms) << norms.error().display();
      for (size_t i = 0; i < count; ++i) {
        const std::span<const float> v(values.data() + i * dim, dim);
        ASSERT_EQ(std::bit_cast<uint64_t>((*norms)[i]), std::bit_cast<uint64_t>(std::sqrt(dot4(v, v))))
            << "dim " << dim << ", point " << i;
      }
      if (count < 8) continue;
      // Points scaled off unit length: the earliest one is reported.
      struct Case {
        std::vector<size_t> off;
        size_t reported;
      };
      const std::vector<Case> cases =
          count > 2 * kRowStretch
              ? std::vector<Case>{{{count - 2, 3}, 3},
                                  {{2 * kRowStretch + 1, kRowStretch + 7, kRowStretch + 9}, kRowStretch + 7},
                                  {{count - 1}, count - 1}}
              : std::vector<Case>{{{count - 2, 3}, 3}};
      for (const Case& c : cases) {
        std::vector<float> off = values;
        for (const size_t p : c.off) {
          for (size_t j = 0; j < dim; ++j) off[p * dim + j] = 2.0f;
        }
        auto refused = cosine_norm_cache(PointStore::create(ZeroizedFloats(off), dim, {}).value(), kMetricCosine);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("cosine point " + std::to_string(c.reported) +
                                                 " must be zero or unit-normalized, got squared norm " +
                                                 fmt_double(4.0 * static_cast<double>(dim))),
                  std::string::npos)
            << refused.error().display();
      }
    }
  }
}

// The value screen of a large array (in stretches on the pool) reports the
// first offender in flat order, wherever the others lie, as one walk does.
TEST(NormalizeRows, ScreenReportsTheFirstOffenderOfALargeArray) {
  const size_t dim = 384;
  const size_t n = 3 * kRowStretch * 256 + 77;
  std::vector<float> values(n);
  std::mt19937_64 rng(20261219u);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : values) v = normal(rng);
  ASSERT_TRUE(validate_vector_values(values, dim, "vector"));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const size_t stretch = kRowStretch * 256;
  struct Case {
    std::vector<std::pair<size_t, float>> bad;
    size_t first;
  };
  const std::vector<Case> cases = {
      {{{n - 1, inf}}, n - 1},
      {{{2 * stretch + 5, nan}, {stretch + 300, -inf}, {stretch + 301, 3e38f}}, stretch + 300},
      {{{stretch - 1, 3e38f}, {stretch, nan}}, stretch - 1},
      {{{7, nan}, {3 * stretch, nan}}, 7},
  };
  for (const Case& c : cases) {
    std::vector<float> bad = values;
    for (const auto& [at, v] : c.bad) bad[at] = v;
    auto r = validate_vector_values(bad, dim, "vector");
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    EXPECT_NE(text.find("vector value at flat index " + std::to_string(c.first) + " must be finite"), std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.rfind(", got ") + 6), fmt_float(bad[c.first])) << text;
  }
}

}  // namespace
}  // namespace dz::orvex
