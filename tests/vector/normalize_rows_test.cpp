// Rows scaled to unit length, against the one-row-at-a-time loop written out
// here: every bit of every row, whatever the row count (groups of eight and
// the rows left over), the width (whole vector blocks and partial ones) and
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
    for (const size_t rows : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 41u}) {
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

// The cosine norm cache, taken eight points at a time: each norm the square
// root of the point's own dot4, and the first point that is neither zero nor
// unit length (in point order, whichever group it falls in) the one refused.
TEST(NormalizeRows, CosineNormsEqualOnePointAtATime) {
  std::mt19937_64 rng(20261218u);
  for (const size_t dim : {1u, 5u, 384u}) {
    for (const size_t count : {1u, 8u, 19u}) {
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
      // Two points scaled off unit length: the earlier one is reported.
      std::vector<float> off = values;
      for (const size_t p : {count - 2, size_t{3}}) {
        for (size_t j = 0; j < dim; ++j) off[p * dim + j] = 2.0f;
      }
      auto refused = cosine_norm_cache(PointStore::create(ZeroizedFloats(off), dim, {}).value(), kMetricCosine);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().display().find("cosine point 3 must be zero or unit-normalized"), std::string::npos)
          << refused.error().display();
    }
  }
}

}  // namespace
}  // namespace dz::orvex
