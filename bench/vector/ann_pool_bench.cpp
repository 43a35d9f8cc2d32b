// The recall pool's graph search, alone: a seeded cosine index shaped like a
// memory region's (topic centroids plus noise, two filter attributes that
// every row shares, as one region of one kind gives), built once or loaded
// from a cached segment, then searched the way the SQL top-k road asks for a
// recall pool (k twice the pool, width four times k) under a filter that
// admits every cell. Prints per-search time (median of the queries, best of
// the passes) and an FNV checksum over every hit's id and distance bits, so
// that two builds of the search code can be compared on the very same index
// for speed and identical results.
//
//   ann_pool_bench [--n 100000] [--dim 384] [--queries 20] [--passes 3]
//                  [--k 8192] [--width 32768] [--cache /tmp/pool_100000x384.seg]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.hpp"
#include "vector/ann.hpp"
#include "vector/segment.hpp"
#include "segment_cache.hpp"

using namespace dz;
using namespace dz::vector;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTopics = 50;

std::vector<float> unit_rows(std::mt19937_64& rng, size_t n, size_t dim, const std::vector<float>* centers,
                             std::vector<size_t>* topics, float noise) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t t = centers != nullptr ? rng() % kTopics : 0;
    if (topics != nullptr) topics->push_back(t);
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) {
      float x = (centers != nullptr ? (*centers)[t * dim + j] : 0.0f) + noise * g(rng);
      out[i * dim + j] = x;
      norm += double(x) * x;
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (size_t j = 0; j < dim; ++j) out[i * dim + j] *= inv;
  }
  return out;
}

AnnIndex build_index(const std::vector<float>& base, size_t n, size_t dim) {
  std::vector<AnnBuildRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].vector = orvex::ZeroizedFloats(std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
    rows[i].row_id = i + 1;
    rows[i].attributes = {0, 0};
  }
  ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return AnnIndex::build(std::move(rows), 2, orvex::kMetricCosine, uint16_t(dim), &pool).value();
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000, dim = 384, nq = 20, passes = 3, k = 8192, width = 32768;
  std::string cache;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--n") n = v;
    else if (a == "--dim") dim = v;
    else if (a == "--queries") nq = v;
    else if (a == "--passes") passes = std::max<size_t>(1, v);
    else if (a == "--k") k = v;
    else if (a == "--width") width = v;
    else if (a == "--cache") cache = argv[i + 1];
  }
  std::mt19937_64 rng(20261217);
  const std::vector<float> centers = unit_rows(rng, kTopics, dim, nullptr, nullptr, 1.0f);
  const float noise = 1.2f / std::sqrt(static_cast<float>(dim));
  const std::vector<float> base = unit_rows(rng, n, dim, &centers, nullptr, noise);
  const std::vector<float> queries = unit_rows(rng, nq, dim, &centers, nullptr, noise);
  AnnIndex ix = bench::load_or_build(cache, base, n, [&] { return build_index(base, n, dim); });
  const FilterTerm term{0, {0}};
  std::printf("n=%zu dim=%zu cells=%zu queries=%zu k=%zu width=%zu\n", n, dim, ix.index().partition.cells.size(), nq,
              k, width);

  std::vector<double> best(nq, 1e300);
  uint64_t sum = 1469598103934665603ull;  // FNV-1a over every hit of the last pass
  AnnRoute route = AnnRoute::Exact;
  for (size_t p = 0; p < passes; ++p) {
    sum = 1469598103934665603ull;
    for (size_t q = 0; q < nq; ++q) {
      auto t0 = Clock::now();
      auto hits = ix.search(std::span<const float>(queries.data() + q * dim, dim), k, width,
                            std::span<const FilterTerm>(&term, 1), &route)
                      .value();
      best[q] = std::min(best[q], std::chrono::duration<double>(Clock::now() - t0).count());
      for (const AnnHit& h : hits) {
        for (uint64_t w : {h.row_id, uint64_t{std::bit_cast<uint32_t>(h.distance)}}) {
          sum ^= w;
          sum *= 1099511628211ull;
        }
      }
    }
  }
  std::vector<double> sorted = best;
  std::sort(sorted.begin(), sorted.end());
  std::printf("route %s  per search: median %.2f ms  min %.2f ms  checksum %016llx\n",
              route == AnnRoute::Graph ? "graph" : "other", 1e3 * sorted[nq / 2], 1e3 * sorted[0],
              static_cast<unsigned long long>(sum));
  return 0;
}
