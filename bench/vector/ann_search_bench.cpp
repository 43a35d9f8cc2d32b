// Search-only ANN benchmark: builds (or loads from a cached segment) one
// unfiltered index on clustered synthetic data, then sweeps the beam width
// and prints recall@10, single-thread QPS (best of several passes, so that
// a loaded machine disturbs it less) and a checksum of every hit, so that two
// builds of the search code can be compared for speed and identical results
// on the very same index. With hnswlib's header present, its index (M=16,
// efConstruction=200, cached beside the segment) is swept in the same passes,
// each pass sweeping both, and the ratio of QPS at recall@10 0.95 is printed.
//
//   ann_search_bench [--n 100000] [--dim 128] [--queries 1000] [--passes 5]
//                    [--cache /tmp/ann_100000x128.seg] [--widths 10,11,12,13,14,16,20,32]
//                    [--efs 10,12,16,20,24,32,48,64,96,128]  (hnswlib's sweep)
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.hpp"
#include "vector/ann.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/segment.hpp"
#include "segment_cache.hpp"

#ifdef DZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

using namespace dz;
using namespace dz::vector;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<size_t> parse_list(const char* s) {
  std::vector<size_t> out;
  for (const char* p = s; *p;) {
    out.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

// The same clustered data as ann_bench (same seed), without attributes.
void make_data(size_t n, size_t dim, size_t nq, std::vector<float>& base, std::vector<float>& queries) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const size_t clusters = 100;
  std::vector<float> centers(clusters * dim);
  for (auto& x : centers) x = 3.0f * g(rng);
  base.resize(n * dim);
  for (size_t i = 0; i < n; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) base[i * dim + j] = centers[c * dim + j] + g(rng);
    for (int a = 0; a < 3; ++a) (void)rng();
  }
  queries.resize(nq * dim);
  for (size_t i = 0; i < nq; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) queries[i * dim + j] = centers[c * dim + j] + g(rng);
  }
}

AnnIndex build_index(const std::vector<float>& base, size_t n, size_t dim) {
  std::vector<AnnBuildRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i].vector = orvex::ZeroizedFloats(std::vector<float>(base.begin() + i * dim, base.begin() + (i + 1) * dim));
    rows[i].row_id = i;
  }
  ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return AnnIndex::build(std::move(rows), 0, 0, uint16_t(dim), &pool).value();
}

// QPS at the target recall, interpolated linearly between sweep points (0
// when never reached).
double qps_at(const std::vector<std::pair<double, double>>& sweep, double target) {
  for (size_t i = 0; i < sweep.size(); ++i) {
    if (sweep[i].first >= target) {
      if (i == 0) return sweep[i].second;
      auto [r0, q0] = sweep[i - 1];
      auto [r1, q1] = sweep[i];
      return q0 + (target - r0) / std::max(1e-9, r1 - r0) * (q1 - q0);
    }
  }
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000, dim = 128, nq = 1000, passes = 5;
  std::string cache;
  std::vector<size_t> widths = {10, 11, 12, 13, 14, 16, 20, 32};
  std::vector<size_t> efs = {10, 12, 16, 20, 24, 32, 48, 64, 96, 128};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--dim") dim = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--queries") nq = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--passes") passes = std::max<size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    else if (a == "--cache") cache = argv[i + 1];
    else if (a == "--widths") widths = parse_list(argv[i + 1]);
    else if (a == "--efs") efs = parse_list(argv[i + 1]);
  }
  std::vector<float> base, queries;
  make_data(n, dim, nq, base, queries);
  AnnIndex ix = bench::load_or_build(cache, base, n, [&] { return build_index(base, n, dim); });

  const size_t k = 10;
  std::vector<std::set<uint64_t>> truth(nq);
  for (size_t q = 0; q < nq; ++q) {
    std::span<const float> qv(queries.data() + q * dim, dim);
    std::vector<std::pair<float, uint64_t>> all(n);
    for (size_t i = 0; i < n; ++i)
      all[i] = {orvex::l2_squared_distance(qv, std::span<const float>(base.data() + i * dim, dim)), i};
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    for (size_t i = 0; i < k; ++i) truth[q].insert(all[i].second);
  }

  std::printf("n=%zu dim=%zu queries=%zu passes=%zu\n", n, dim, nq, passes);
#ifdef DZ_HAVE_HNSWLIB
  hnswlib::L2Space space(dim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> h;
  const std::string hcache = cache.empty() ? "" : cache + ".hnsw";
  if (!hcache.empty() && std::ifstream(hcache).good()) {
    h = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, hcache, false, n);
  } else {
    auto t0 = Clock::now();
    h = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 200, 100);
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) ts.emplace_back([&] {
      for (size_t i; (i = next++) < n;) h->addPoint(base.data() + i * dim, i);
    });
    for (auto& t : ts) t.join();
    std::printf("hnswlib index built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    if (!hcache.empty()) h->saveIndex(hcache);
  }
#else
  efs.clear();
#endif
  // Every pass sweeps both engines, so that both meet the same phases of a
  // busy machine; each point keeps its best pass.
  struct Point {
    double recall = 0, qps = 0;
    uint64_t checksum = 0;
  };
  std::vector<Point> ours(widths.size()), peer(efs.size());
  for (size_t p = 0; p < passes; ++p) {
    for (size_t i = 0; i < widths.size(); ++i) {
      uint64_t sum = 1469598103934665603ull;  // FNV-1a over every hit
      size_t hit = 0;
      auto t0 = Clock::now();
      orvex::WalkCounts walked{};
      for (size_t q = 0; q < nq; ++q) {
        auto hits = ix.search(std::span<const float>(queries.data() + q * dim, dim), k, widths[i], {}).value();
        const orvex::WalkCounts c = orvex::last_walk_counts();
        walked.quick_scores += c.quick_scores;
        walked.exact_scores += c.exact_scores;
        walked.expansions += c.expansions;
        walked.up_front_scores += c.up_front_scores;
        for (const auto& hh : hits) {
          hit += truth[q].count(hh.row_id);
          uint64_t words[2] = {hh.row_id, std::bit_cast<uint32_t>(hh.distance)};
          for (uint64_t w : words) {
            sum ^= w;
            sum *= 1099511628211ull;
          }
        }
      }
      const double qps = double(nq) / std::chrono::duration<double>(Clock::now() - t0).count();
      if (p == 0) {
        std::printf("width %4zu  per query: %.0f quick keys walked (%.0f scored up front), %.0f expansions, %.0f exact scores\n",
                    widths[i], double(walked.quick_scores) / double(nq), double(walked.up_front_scores) / double(nq),
                    double(walked.expansions) / double(nq), double(walked.exact_scores) / double(nq));
      }
      ours[i] = {double(hit) / double(nq * k), std::max(ours[i].qps, qps), sum};
    }
#ifdef DZ_HAVE_HNSWLIB
    for (size_t i = 0; i < efs.size(); ++i) {
      h->setEf(std::max(efs[i], k));
      size_t hit = 0;
      auto t0 = Clock::now();
      for (size_t q = 0; q < nq; ++q) {
        auto pq = h->searchKnn(queries.data() + q * dim, k);
        for (; !pq.empty(); pq.pop()) hit += truth[q].count(pq.top().second);
      }
      const double qps = double(nq) / std::chrono::duration<double>(Clock::now() - t0).count();
      peer[i] = {double(hit) / double(nq * k), std::max(peer[i].qps, qps), 0};
    }
#endif
  }
  std::vector<std::pair<double, double>> our_sweep, peer_sweep;
  for (size_t i = 0; i < widths.size(); ++i) {
    std::printf("width %4zu  recall@10 %.4f  QPS %9.0f  checksum %016llx\n", widths[i], ours[i].recall, ours[i].qps,
                static_cast<unsigned long long>(ours[i].checksum));
    our_sweep.emplace_back(ours[i].recall, ours[i].qps);
  }
  std::printf("orvex QPS at recall@10 0.95: %.0f\n", qps_at(our_sweep, 0.95));
#ifdef DZ_HAVE_HNSWLIB
  for (size_t i = 0; i < efs.size(); ++i) {
    std::printf("hnswlib ef %4zu  recall@10 %.4f  QPS %9.0f\n", efs[i], peer[i].recall, peer[i].qps);
    peer_sweep.emplace_back(peer[i].recall, peer[i].qps);
  }
  const double o = qps_at(our_sweep, 0.95), pq = qps_at(peer_sweep, 0.95);
  std::printf("QPS at recall@10 0.95: orvex %.0f, hnswlib %.0f, ratio %.2f\n", o, pq, pq > 0 ? o / pq : 0.0);
#endif
  return 0;
}
