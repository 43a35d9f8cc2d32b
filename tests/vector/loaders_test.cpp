// The loaders of persisted parts (graph, SQ8, binary codes, partition) and
// the graph builder: every refusal in its fixed order, and the codes they
// accept reproduced from the transform.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "vector/orvex/binary.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/partition.hpp"
#include "vector/orvex/point.hpp"
#include "vector/orvex/quantize.hpp"

namespace dz::orvex {
namespace {

template <class T>
std::string err(const OrvexResult<T>& r) {
  return r ? "ok" : r.error().display();
}

TEST(Loaders, GraphLayout) {
  struct Case {
    std::vector<uint32_t> offsets, neighbors;
    uint64_t n;
    std::string message;
  };
  std::vector<Case> cases = {
      {{0}, {}, 0, "ok"},
      {{}, {}, 0, "invalid format: graph has 0 offsets; expected 1"},
      {{0, 2, 1, 3}, {1, 2, 0}, 3, "invalid format: graph offsets at node 2 are not monotone and within neighbor storage"},
      {{0, 4, 4, 3}, {1, 2, 0}, 3, "invalid format: graph offsets at node 1 are not monotone and within neighbor storage"},
      {{0, 1, 2}, {1, 0, 1}, 2, "invalid format: graph final offset must equal neighbor count 3"},
      {{1, 1}, {}, 1, "invalid format: graph offsets must start at zero"},
      {{0, 1, 2}, {1, 2}, 2, "invalid format: graph contains out-of-range neighbor 2 for 2 nodes"},
      {{0}, {}, 1ull << 32, "overflow: graph node count exceeds the u32 identifier space"},
  };
  for (auto& c : cases) EXPECT_EQ(err(CsrGraph::from_parts(c.offsets, c.neighbors, c.n)), c.message);

  auto rows = [](std::vector<std::vector<uint32_t>> r) {
    std::vector<uint32_t> off = {0}, nb;
    for (auto& row : r) {
      nb.insert(nb.end(), row.begin(), row.end());
      off.push_back(uint32_t(nb.size()));
    }
    return CsrGraph::from_parts(off, nb, r.size()).value();
  };
  EXPECT_EQ(err(validate_graph_rows(rows({{1}, {3, 3}, {}, {0}}))),
            "invalid format: graph neighbors for point 1 must be strictly increasing");
  EXPECT_EQ(err(validate_graph_rows(rows({{1}, {0}, {}, {0, 3, 3}}))),
            "invalid format: graph contains a self-edge at point 3");
  std::vector<PartitionCell> gap = {{{}, {5, 6, 8}}};
  EXPECT_EQ(err(validate_local_graphs(rows(std::vector<std::vector<uint32_t>>(9)), gap, std::vector<uint32_t>{5}, false)),
            "invalid format: partition cell 0 point IDs must form one contiguous range for local graph slicing");
  std::vector<PartitionCell> cells = {{{0}, {0, 1, 2}}, {{1}, {3}}};
  std::vector<uint32_t> medoids = {0, 3};
  EXPECT_EQ(err(validate_local_graphs(rows({{}, {0}, {1}, {}}), cells, medoids, true)),
            "invalid format: local graph reaches 1 of 3 points in partition cell 0");
  EXPECT_EQ(err(validate_local_graphs(rows({{1}, {2}, {}, {}}), cells, medoids, true)), "ok");
  std::vector<uint32_t> point_cell = {0, 0, 0, 1};
  EXPECT_EQ(err(validate_local_only_edges(rows({{1}, {3}, {}, {}}), point_cell)),
            "invalid format: local-only graph edge 1->3 crosses partition cells");
}

TEST(Loaders, GraphBuilderConversion) {
  GraphBuilder b = GraphBuilder::create(8).value();
  for (uint32_t v : {7, 3, 7, 3, 5}) ASSERT_TRUE(b.add_edge(2, v));
  EXPECT_EQ(err(b.add_edge(8, 1)), "invalid input: graph node 8 is outside the builder's 8-node range");
  EXPECT_EQ(err(b.add_edge(1, 9)), "invalid input: graph node 9 is outside the builder's 8-node range");
  CsrGraph snap = b.snapshot().value();
  EXPECT_EQ(std::vector<uint32_t>(snap.row(2).begin(), snap.row(2).end()), (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(b.list(2).size(), 5u);  // the snapshot leaves the builder's duplicates
  CsrGraph g = std::move(b).into_csr().value();
  EXPECT_EQ(g.offsets, (std::vector<uint32_t>{0, 0, 0, 3, 3, 3, 3, 3, 3}));
  GraphBuilder one = GraphBuilder::create(1).value();
  EXPECT_EQ(std::move(one).into_csr().value().offsets, (std::vector<uint32_t>{0, 0}));
}

TEST(Loaders, Sq8) {
  auto load = [](std::vector<uint8_t> codes, std::vector<float> mins, std::vector<float> scales, size_t dim) {
    return err(Sq8Codes::from_parts(ZeroizedBytes(std::move(codes)), Zeroizing<float>(std::move(mins)),
                                    Zeroizing<float>(std::move(scales)), dim));
  };
  EXPECT_EQ(load({}, {}, {}, 0), "invalid format: SQ8 dimension must be greater than zero");
  EXPECT_EQ(load({}, {0}, {1, 1}, 2), "invalid format: SQ8 mins/scales lengths (1/2) must equal dimension 2");
  EXPECT_EQ(load({1, 2, 3}, {0, 0}, {1, 1}, 2), "invalid format: SQ8 code length 3 must be divisible by dimension 2");
  EXPECT_EQ(load({}, {INFINITY, 0}, {0, 1}, 2), "invalid format: SQ8 minimum for dimension 0 is not finite");
  for (float bad : {0.0f, -0.0f, -1.0f}) {
    EXPECT_EQ(load({}, {0, 0}, {1, bad}, 2),
              "invalid format: SQ8 scale for dimension 1 must be finite and positive, got " + fmt_float(bad));
  }
  EXPECT_EQ(load({255}, {0}, {1e-45f}, 1), "ok");
  float huge = float(value_bound(1) / 200);
  EXPECT_EQ(load({255}, {0}, {huge}, 1).substr(0, 66),
            "invalid format: SQ8 reconstructed value at flat index 0 must remai");
  auto e = Sq8Codes::empty(4).value();
  EXPECT_EQ(e.mins.vec(), std::vector<float>(4, 0.0f));
  EXPECT_EQ(e.scales.vec(), std::vector<float>(4, 1.0f));
  EXPECT_EQ(err(Sq8Codes::empty(0)), "invalid format: SQ8 dimension must be greater than zero");
}

// The SQ8 loader's verdict against a walk that reconstructs every code, on
// seeded code sets whose dimensions sit near the value bound: some reach it
// only at codes they do not use, some at codes they do, including their
// extremes, so the first offender the error names is checked too.
TEST(Loaders, Sq8BoundsMatchAWalkOverEveryCode) {
  std::mt19937_64 rng(83);
  int refused = 0, accepted_near_bound = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t dim = 1 + rng() % 6, n = 1 + rng() % 8;
    const double bound = value_bound(dim);
    std::vector<float> mins(dim), scales(dim);
    std::vector<uint8_t> codes(n * dim);
    for (size_t j = 0; j < dim; ++j) {
      // The top of the code range lands on either side of the bound.
      const double reach = bound * std::ldexp(1.0, int(rng() % 3) - 1) * (0.99 + 0.02 * double(rng() % 2));
      mins[j] = rng() % 2 ? 0.0f : float(-reach / 2);
      scales[j] = float((reach - double(mins[j])) / (128 + rng() % 128));
      if (rng() % 4 == 0) mins[j] = float(-reach);
    }
    for (uint8_t& c : codes) c = uint8_t(rng() % 4 == 0 ? (rng() % 2 ? 255 : 0) : rng() % 256);
    std::string expected = "ok";
    bool near = false;
    for (size_t f = 0; f < codes.size(); ++f) {
      const size_t j = f % dim;
      const double r = double(scales[j]) * double(codes[f]) + double(mins[j]);
      const float fused = std::fmaf(float(codes[f]), scales[j], mins[j]);
      near |= std::fabs(r) > bound / 2;
      if (!std::isfinite(r) || std::fabs(r) > bound || !std::isfinite(fused) || std::fabs(double(fused)) > bound) {
        expected = "invalid format: SQ8 reconstructed value at flat index " + std::to_string(f) +
                   " must remain finite with absolute magnitude at most " + fmt_double(bound) + " for dimension " +
                   std::to_string(dim) + ", got " + fmt_double(r);
        break;
      }
    }
    refused += expected != "ok";
    accepted_near_bound += expected == "ok" && near;
    auto got = Sq8Codes::from_parts(ZeroizedBytes(codes), Zeroizing<float>(mins), Zeroizing<float>(scales), dim);
    ASSERT_EQ(err(got), expected) << "round " << round;
  }
  EXPECT_GT(refused, 40);
  EXPECT_GT(accepted_near_bound, 40);
}

TEST(Loaders, Sq8QueryScoreOrders) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<float> u(-3, 3);
  for (size_t d : {1, 7, 8, 9, 16, 23, 64, 389}) {
    std::vector<float> flat(5 * d);
    for (auto& v : flat) v = u(rng);
    auto store = PointStore::create(ZeroizedFloats(flat), d, {}).value();
    Sq8Codes q = Sq8Codes::train(store);
    std::vector<float> query(d);
    for (auto& v : query) v = u(rng);
    for (size_t p = 0; p < 5; ++p) {
      float portable = -0.0f;
      float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      size_t full = d / 8 * 8;
      for (size_t i = 0; i < d; ++i) {
        float rec = std::fmaf(float(q.codes[p * d + i]), q.scales[i], q.mins[i]);
        float diff = query[i] - rec;
        portable = portable + diff * diff;
        if (i < full) lanes[i % 8] = std::fmaf(diff, diff, lanes[i % 8]);
      }
      float fused = lanes[0];
      for (int k = 1; k < 8; ++k) fused = fused + lanes[k];
      for (size_t i = full; i < d; ++i) {
        float diff = query[i] - std::fmaf(float(q.codes[p * d + i]), q.scales[i], q.mins[i]);
        fused = fused + diff * diff;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(q.l2_to_query_portable(query, p)), std::bit_cast<uint32_t>(portable)) << d;
      if (cpu_features().avx2 && cpu_features().fma) {
        ASSERT_EQ(std::bit_cast<uint32_t>(q.l2_to_query_fma(query, p)), std::bit_cast<uint32_t>(fused)) << d;
      }
    }
    // Four at a time, in any grouping (repeats included): each as one alone.
    const uint32_t groups[][4] = {{0, 1, 2, 3}, {4, 2, 0, 1}, {3, 3, 4, 0}};
    for (const auto& ids : groups) {
      float four[4];
      q.l2_to_query_x4(query, ids, four);
      for (int j = 0; j < 4; ++j) {
        ASSERT_EQ(std::bit_cast<uint32_t>(four[j]), std::bit_cast<uint32_t>(q.l2_to_query(query, ids[j]))) << d;
      }
    }
  }
}

// Reference transform written from the definition: sign flip, unnormalised
// Walsh-Hadamard per block (H_{2m} = [[H, H], [H, -H]]), bit = value >= 0.
std::vector<uint64_t> reference_code(const std::vector<float>& x, const Zeroizing<float>& signs, size_t block) {
  const size_t d = x.size();
  std::vector<uint64_t> out((d + 63) / 64, 0);
  for (size_t base = 0; base < d; base += block) {
    for (size_t i = 0; i < block; ++i) {
      double s = 0;
      for (size_t j = 0; j < block; ++j) {
        int sign = (__builtin_popcountll(i & j) % 2) ? -1 : 1;  // Sylvester order
        s += sign * double(x[base + j]) * double(signs[base + j]);
      }
      if (s >= 0) out[(base + i) / 64] |= uint64_t{1} << ((base + i) % 64);
    }
  }
  return out;
}

TEST(Loaders, BinaryCodesEncodeAndLoad) {
  std::mt19937_64 rng(3);
  std::normal_distribution<float> g;
  for (size_t d : {1, 6, 8, 64, 65, 96, 384}) {
    const size_t n = 20;
    std::vector<float> flat(n * d);
    for (auto& v : flat) v = float(int(g(rng) * 8)) / 8.0f;  // exact sums: no rounding ties in the reference
    BinaryCodes codes = BinaryCodes::encode(flat, d).value();
    ASSERT_EQ(codes.code_words, (d + 63) / 64);
    ASSERT_EQ(codes.block_size, d & (~d + 1));
    for (size_t p = 0; p < n; ++p) {
      std::vector<float> x(flat.begin() + p * d, flat.begin() + (p + 1) * d);
      auto want = reference_code(x, codes.signs, codes.block_size);
      for (size_t w = 0; w < codes.code_words; ++w) ASSERT_EQ(codes.words[p * codes.code_words + w], want[w]) << d;
    }
    // Every bit of a zero vector is set (+0 and -0 both count as non-negative).
    std::vector<float> zero(d, 0.0f);
    BinaryCodes z = BinaryCodes::encode(zero, d).value();
    for (size_t i = 0; i < d; ++i) ASSERT_TRUE(z.words[i / 64] >> (i % 64) & 1);
    EXPECT_TRUE(BinaryCodes::empty(d).value().signs.vec() == codes.signs.vec());
  }
  auto load = [](std::vector<uint64_t> words, size_t w, std::vector<float> signs, size_t block) {
    return err(BinaryCodes::from_parts(Zeroizing<uint64_t>(std::move(words)), w, Zeroizing<float>(std::move(signs)), block));
  };
  std::vector<float> s100(100, 1.0f);
  EXPECT_EQ(load({}, 1, {}, 1), "invalid format: binary-code dimension must be greater than zero");
  EXPECT_EQ(load({}, 1, s100, 4), "invalid format: binary code_words 1 must equal ceil(100/64) = 2");
  EXPECT_EQ(load({0, 0, 0}, 2, s100, 4), "invalid format: binary code length 3 must be divisible by code_words 2");
  EXPECT_EQ(load({}, 2, s100, 8), "invalid format: binary block size 8 must be a nonzero power of two dividing dimension 100");
  EXPECT_EQ(load({}, 2, s100, 0), "invalid format: binary block size 0 must be a nonzero power of two dividing dimension 100");
  auto bad_sign = s100;
  bad_sign[7] = -0.5f;
  EXPECT_EQ(load({}, 2, bad_sign, 4), "invalid format: binary sign for dimension 7 must be -1 or 1, got -0.5");
  EXPECT_EQ(load({0, uint64_t{1} << 36}, 2, s100, 4), "invalid format: binary code sets bits beyond the vector dimension");
  EXPECT_EQ(load({~0ull, (uint64_t{1} << 36) - 1}, 2, s100, 1), "ok");
  EXPECT_EQ(load({~0ull}, 1, std::vector<float>(64, -1.0f), 64), "ok");
}

TEST(Loaders, Partition) {
  auto load = [](std::vector<PartitionCell> cells, std::vector<uint64_t> order, uint64_t k, uint64_t n) {
    return err(Partition::from_parts(std::move(cells), std::move(order), k, n));
  };
  EXPECT_EQ(load({}, {0}, 2, 0), "invalid format: partition split-order length 1 must equal attribute count 2");
  EXPECT_EQ(load({}, {0, 0}, 2, 0), "invalid format: partition split order must be a permutation of 0..k");
  EXPECT_EQ(load({{{1}, {0}}}, {0}, 1, 0), "invalid format: an empty point set cannot contain partition cells");
  EXPECT_EQ(load({{{1, 2}, {0}}}, {0}, 1, 1), "invalid format: partition cell 0 has 2 values; expected 1");
  EXPECT_EQ(load({{{1}, {0}}, {{1}, {1}}}, {0}, 1, 2), "invalid format: partition cell 1 duplicates a full attribute tuple");
  EXPECT_EQ(load({{{1}, {}}}, {0}, 1, 1), "invalid format: partition cell 0 is empty");
  EXPECT_EQ(load({{{1}, {0, 1, 2}}, {{2}, {4, 5}}}, {0}, 1, 6),
            "invalid format: partition cells must cover contiguous point IDs; expected 3, got 4");
  EXPECT_EQ(load({{{1}, {0, 1, 2}}}, {0}, 1, 2), "invalid format: partition cells contain more than the declared 2 points");
  EXPECT_EQ(load({{{1}, {0}}}, {0}, 1, 2), "invalid format: partition cells cover 1 points; expected 2");
  EXPECT_EQ(load({}, {}, 0, 0), "ok");
  auto p = Partition::from_parts({{{3, 1}, {0, 1}}, {{4, 1}, {2}}}, {1, 0}, 2, 3).value();
  EXPECT_EQ(p.value_index[1].at(1), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(p.value_index[0].at(4), (std::vector<uint64_t>{1}));
}

TEST(Loaders, PointStoreAndNorms) {
  auto make = [](std::vector<float> v, size_t dim, AttributeColumns cols = {}) {
    return err(PointStore::create(ZeroizedFloats(std::move(v)), dim, std::move(cols)));
  };
  EXPECT_EQ(make({1, 2, 3}, 0), "invalid input: vector dimension must be greater than zero");
  EXPECT_EQ(make({1, 2, 3}, 2), "invalid input: vector data length 3 must be divisible by dimension 2");
  EXPECT_EQ(make({}, 2), "ok");
  EXPECT_EQ(make({1, 2}, 1, {{0}}), "invalid input: attribute column 0 length 1 must equal point count 2");
  // A bad value is reported before a short column.
  EXPECT_EQ(make({1, std::nanf("")}, 1, {{0}}).rfind("invalid input: vector value at flat index 1 must", 0), 0u);
  EXPECT_EQ(make({-0.0f, 1e-45f}, 1), "ok");
  for (auto [sq, ok] : {std::pair{1.0001f, true}, std::pair{1.0002f, false}}) {
    float x = std::sqrt(sq);
    auto s = PointStore::create(ZeroizedFloats(std::vector<float>{x, 0, 0, 0}), 2, {}).value();
    EXPECT_EQ(bool(cosine_norm_cache(s, 2)), ok) << sq;
    EXPECT_TRUE(cosine_norm_cache(s, 0).value().empty());
  }
}

}  // namespace
}  // namespace dz::orvex
