// ANN benchmark, one run: orvex (through AnnIndex) against hnswlib and FAISS
// on clustered synthetic data with a fixed seed. Prints build times (1 and N
// threads, orvex segments compared), recall@10 and QPS sweeps (single queries
// and batches on N threads), filtered searches at 50/5/0.5 % selectivity with
// the route orvex took, peak RSS, and ratios against the peers.
//
//   ann_bench [--n 20000,200000] [--dims 128,384,768] [--queries 1000] [--threads N]
//             [--metric l2|cosine] [--build-only ROUNDS] [--peer 0|1]
//
// --metric cosine normalizes the points (hnswlib then uses its inner-product
// space). --build-only times only the N-thread builds, orvex and hnswlib
// alternating for ROUNDS rounds, wall and process CPU seconds, and prints
// each round's ratio hnswlib / orvex (above 1 orvex is ahead); --peer 0
// leaves hnswlib out, to compare two builds of orvex by CPU time.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "base/thread_pool.hpp"
#include "vector/ann.hpp"
#include "vector/segment.hpp"

#ifdef DZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#ifdef DZ_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/impl/IDSelector.h>
#include <omp.h>
#endif

using namespace dz;
using namespace dz::vector;
using bench::Clock;
using bench::seconds_since;

namespace {

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<size_t> parse_list(const char* s) {
  std::vector<size_t> out;
  for (const char* p = s; *p;) {
    out.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

struct Data {
  size_t n, dim;
  std::vector<float> base;     // n x dim
  std::vector<float> queries;  // q x dim
  std::vector<uint32_t> attr;  // one attribute per point (value of three columns packed below)
  std::vector<std::vector<uint32_t>> columns;  // cardinality 2, 20, 200
};

Data make_data(size_t n, size_t dim, size_t nq, bool unit = false) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const size_t clusters = 100;
  std::vector<float> centers(clusters * dim);
  for (auto& x : centers) x = 3.0f * g(rng);
  Data d{n, dim, {}, {}, {}, {}};
  d.base.resize(n * dim);
  d.columns.assign(3, std::vector<uint32_t>(n));
  const uint32_t card[3] = {2, 20, 200};
  for (size_t i = 0; i < n; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) d.base[i * dim + j] = centers[c * dim + j] + g(rng);
    for (int a = 0; a < 3; ++a) d.columns[a][i] = uint32_t(rng() % card[a]);
  }
  d.queries.resize(nq * dim);
  for (size_t i = 0; i < nq; ++i) {
    size_t c = rng() % clusters;
    for (size_t j = 0; j < dim; ++j) d.queries[i * dim + j] = centers[c * dim + j] + g(rng);
  }
  if (unit) {
    orvex::normalize_rows(d.base, dim);
    orvex::normalize_rows(d.queries, dim);
  }
  return d;
}

std::vector<AnnBuildRow> rows_of(const Data& d, size_t attrs) {
  std::vector<AnnBuildRow> rows(d.n);
  for (size_t i = 0; i < d.n; ++i) {
    rows[i].vector = orvex::ZeroizedFloats(std::vector<float>(d.base.begin() + i * d.dim, d.base.begin() + (i + 1) * d.dim));
    rows[i].row_id = i;
    for (size_t a = 0; a < attrs; ++a) rows[i].attributes.push_back(d.columns[a][i]);
  }
  return rows;
}

// Brute-force truth (squared L2, ties by id), optionally restricted.
std::vector<std::vector<uint64_t>> brute_force(const Data& d, size_t k, const std::function<bool(size_t)>& pass,
                                               size_t threads) {
  size_t nq = d.queries.size() / d.dim;
  std::vector<std::vector<uint64_t>> truth(nq);
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<std::pair<float, uint64_t>> all;
    for (size_t q; (q = next++) < nq;) {
      all.clear();
      std::span<const float> qv(d.queries.data() + q * d.dim, d.dim);
      for (size_t i = 0; i < d.n; ++i) {
        if (!pass(i)) continue;
        all.emplace_back(orvex::l2_squared_distance(qv, std::span<const float>(d.base.data() + i * d.dim, d.dim)), i);
      }
      size_t kk = std::min(k, all.size());
      std::partial_sort(all.begin(), all.begin() + kk, all.end());
      for (size_t i = 0; i < kk; ++i) truth[q].push_back(all[i].second);
    }
  };
  std::vector<std::thread> ts;
  for (size_t t = 0; t < threads; ++t) ts.emplace_back(work);
  for (auto& t : ts) t.join();
  return truth;
}

double recall(const std::vector<std::vector<uint64_t>>& got, const std::vector<std::vector<uint64_t>>& truth) {
  size_t hit = 0, want = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    std::set<uint64_t> t(truth[q].begin(), truth[q].end());
    for (uint64_t id : got[q]) hit += t.count(id);
    want += truth[q].size();
  }
  return want ? double(hit) / double(want) : 1.0;
}

// Runs search(q) for every query, single-threaded or on `threads` threads.
double run_queries(size_t nq, size_t threads, const std::function<void(size_t)>& search) {
  auto t0 = Clock::now();
  if (threads <= 1) {
    for (size_t q = 0; q < nq; ++q) search(q);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t) ts.emplace_back([&] {
      for (size_t q; (q = next++) < nq;) search(q);
    });
    for (auto& t : ts) t.join();
  }
  return double(nq) / seconds_since(t0);
}

struct Point {
  std::string what;
  double recall, qps, qps_batch;
};

// QPS at recall 0.95 by linear interpolation over a sweep (0 when never reached).
double qps_at(const std::vector<Point>& sweep, double target) {
  for (size_t i = 0; i < sweep.size(); ++i) {
    if (sweep[i].recall >= target) {
      if (i == 0) return sweep[i].qps;
      const Point &a = sweep[i - 1], &b = sweep[i];
      double t = (target - a.recall) / std::max(1e-9, b.recall - a.recall);
      return a.qps + t * (b.qps - a.qps);
    }
  }
  return 0.0;
}

const char* route_name(AnnRoute r) {
  switch (r) {
    case AnnRoute::Exact: return "exact";
    case AnnRoute::BinaryCode: return "binary-code (exact scan)";
    case AnnRoute::Graph: return "graph";
    case AnnRoute::GraphFallbackExact: return "graph, fell back to exact";
  }
  return "?";
}

void run(size_t n, size_t dim, size_t nq, size_t threads, uint8_t metric) {
  const size_t k = 10;
  std::printf("\n=== n=%zu dim=%zu queries=%zu threads=%zu metric=%s ===\n", n, dim, nq, threads,
              metric == orvex::kMetricCosine ? "cosine" : "l2");
  Data d = make_data(n, dim, nq, metric == orvex::kMetricCosine);
  auto t0 = Clock::now();
  auto truth = brute_force(d, k, [](size_t) { return true; }, threads);
  std::printf("brute-force truth: %.2f s\n", seconds_since(t0));

  // Build: orvex at 1 and N threads (segments compared), then the peers.
  ThreadPool one(1), many(threads);
  t0 = Clock::now();
  AnnIndex ix1 = AnnIndex::build(rows_of(d, 0), 0, metric, uint16_t(dim), &one).value();
  double orvex_1 = seconds_since(t0);
  t0 = Clock::now();
  AnnIndex ix = AnnIndex::build(rows_of(d, 0), 0, metric, uint16_t(dim), &many).value();
  double orvex_n = seconds_since(t0);
  auto s1 = encode_ann_segment(ix1, nullptr).value();
  auto sn = encode_ann_segment(ix, nullptr).value();
  bool same = s1.size() == sn.size() && std::memcmp(s1.data(), sn.data(), s1.size()) == 0;
  std::printf("orvex build: 1 thread %.2f s, %zu threads %.2f s, segments %s (%zu bytes), %zu graph edges\n", orvex_1,
              threads, orvex_n, same ? "identical" : "DIFFER", s1.size(), ix.index().graph.edge_count());

  // A build with 20 cells (one attribute of 20 values) spreads over the pool.
  double orvex_cells_n = 0;
  {
    auto rows = rows_of(d, 2);
    for (auto& r : rows) r.attributes.erase(r.attributes.begin());
    t0 = Clock::now();
    AnnIndex cells = AnnIndex::build(std::move(rows), 1, metric, uint16_t(dim), &many).value();
    orvex_cells_n = seconds_since(t0);
    std::printf("orvex build with %zu cells: %zu threads %.2f s\n", cells.index().partition.cells.size(), threads,
                orvex_cells_n);
  }

  std::vector<Point> orvex_sweep, hnsw_sweep, faiss_sweep;
  for (size_t width : {10, 16, 32, 64, 128, 256}) {
    std::vector<std::vector<uint64_t>> got(nq);
    AnnRoute route = AnnRoute::Exact;
    auto one_query = [&](size_t q) {
      std::span<const float> qv(d.queries.data() + q * dim, dim);
      auto hits = ix.search(qv, k, width, {}, q == 0 ? &route : nullptr).value();
      got[q].clear();
      for (auto& h : hits) got[q].push_back(h.row_id);
    };
    double qps = run_queries(nq, 1, one_query);
    double qps_b = run_queries(nq, threads, one_query);
    orvex_sweep.push_back({"width " + std::to_string(width) + " (" + route_name(route) + ")", recall(got, truth), qps, qps_b});
  }
  std::printf("orvex peak RSS so far: %ld MiB\n", peak_rss_mib());

#ifdef DZ_HAVE_HNSWLIB
  hnswlib::L2Space space(dim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw_keep;
  hnswlib::HierarchicalNSW<float>* hnsw_ptr = nullptr;
  {
    t0 = Clock::now();
    hnswlib::HierarchicalNSW<float> h1(&space, n, 16, 200, 100);
    for (size_t i = 0; i < n; ++i) h1.addPoint(d.base.data() + i * dim, i);
    double hnsw_1 = seconds_since(t0);
    t0 = Clock::now();
    hnsw_keep = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, 16, 200, 100);
    auto& h = *hnsw_keep;
    {
      std::atomic<size_t> next{0};
      std::vector<std::thread> ts;
      for (size_t t = 0; t < threads; ++t) ts.emplace_back([&] {
        for (size_t i; (i = next++) < n;) h.addPoint(d.base.data() + i * dim, i);
      });
      for (auto& t : ts) t.join();
    }
    double hnsw_n = seconds_since(t0);
    std::printf("hnswlib build (M=16, efConstruction=200): 1 thread %.2f s, %zu threads %.2f s\n", hnsw_1, threads, hnsw_n);
    std::printf("build ratio orvex/hnswlib: 1 thread %.2f, %zu threads %.2f (20 cells: %.2f)\n", orvex_1 / hnsw_1, threads,
                orvex_n / hnsw_n, orvex_cells_n / hnsw_n);
    hnsw_ptr = &h;
    for (size_t ef : {10, 16, 32, 64, 128, 256}) {
      h.setEf(ef);
      std::vector<std::vector<uint64_t>> got(nq);
      auto one_query = [&](size_t q) {
        auto pq = h.searchKnn(d.queries.data() + q * dim, k);
        got[q].clear();
        while (!pq.empty()) {
          got[q].push_back(pq.top().second);
          pq.pop();
        }
      };
      double qps = run_queries(nq, 1, one_query);
      double qps_b = run_queries(nq, threads, one_query);
      hnsw_sweep.push_back({"ef " + std::to_string(ef), recall(got, truth), qps, qps_b});
    }
  }
  std::printf("peak RSS after hnswlib: %ld MiB\n", peak_rss_mib());
#endif

#ifdef DZ_HAVE_FAISS
  {
    omp_set_num_threads(int(threads));
    faiss::IndexFlatL2 flat(dim);
    flat.add(n, d.base.data());
    // Check the brute-force truth against FAISS IndexFlat (ids may differ on exact ties).
    std::vector<float> dist(nq * k);
    std::vector<faiss::Index::idx_t> lab(nq * k);
    flat.search(nq, d.queries.data(), k, dist.data(), lab.data());
    std::vector<std::vector<uint64_t>> fl(nq);
    for (size_t q = 0; q < nq; ++q) {
      for (size_t i = 0; i < k; ++i) fl[q].push_back(uint64_t(lab[q * k + i]));
    }
    std::printf("truth vs FAISS IndexFlat agreement: %.4f\n", recall(fl, truth));
    t0 = Clock::now();
    faiss::IndexHNSWFlat fh(dim, 16);
    fh.hnsw.efConstruction = 200;
    fh.add(n, d.base.data());
    std::printf("FAISS IndexHNSWFlat build (M=16, efConstruction=200, %zu threads): %.2f s\n", threads, seconds_since(t0));
    omp_set_num_threads(1);
    for (size_t ef : {10, 16, 32, 64, 128, 256}) {
      fh.hnsw.efSearch = int(ef);
      std::vector<std::vector<uint64_t>> got(nq);
      auto one_query = [&](size_t q) {
        float dd[16];
        faiss::Index::idx_t ll[16];
        fh.search(1, d.queries.data() + q * dim, k, dd, ll);
        got[q].assign(ll, ll + k);
      };
      double qps = run_queries(nq, 1, one_query);
      double qps_b = run_queries(nq, threads, one_query);
      faiss_sweep.push_back({"efSearch " + std::to_string(ef), recall(got, truth), qps, qps_b});
    }
  }
#endif

  auto print_sweep = [](const char* name, const std::vector<Point>& s) {
    for (auto& p : s) {
      std::printf("  %-8s %-40s recall@10 %.4f  QPS %9.0f  batched QPS %9.0f\n", name, p.what.c_str(), p.recall, p.qps,
                  p.qps_batch);
    }
  };
  print_sweep("orvex", orvex_sweep);
  print_sweep("hnswlib", hnsw_sweep);
  print_sweep("faiss", faiss_sweep);
  double o95 = qps_at(orvex_sweep, 0.95);
  std::printf("QPS at recall 0.95: orvex %.0f", o95);
  if (!hnsw_sweep.empty()) std::printf(", hnswlib %.0f (ratio %.2f)", qps_at(hnsw_sweep, 0.95), o95 / std::max(1.0, qps_at(hnsw_sweep, 0.95)));
  if (!faiss_sweep.empty()) std::printf(", FAISS HNSW %.0f (ratio %.2f)", qps_at(faiss_sweep, 0.95), o95 / std::max(1.0, qps_at(faiss_sweep, 0.95)));
  std::printf("\n");

  // Filtered: one attribute per selectivity, one-cell filters (value 0) and
  // multi-cell filters (several values of the finest attribute).
  AnnIndex fx = AnnIndex::build(rows_of(d, 3), 3, metric, uint16_t(dim), &many).value();
  struct F {
    const char* what;
    std::vector<orvex::FilterTerm> filter;
    std::function<bool(size_t)> pass;
  };
  std::vector<F> filters = {
      {"50% one cell value (card 2)", {{0, {0}}}, [&](size_t i) { return d.columns[0][i] == 0; }},
      {"5% one value (card 20)", {{1, {0}}}, [&](size_t i) { return d.columns[1][i] == 0; }},
      {"0.5% one value (card 200)", {{2, {0}}}, [&](size_t i) { return d.columns[2][i] == 0; }},
      {"5% ten values (card 200)", {{2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       [&](size_t i) { return d.columns[2][i] < 10; }},
  };
  for (auto& f : filters) {
    auto ftruth = brute_force(d, k, f.pass, threads);
    std::vector<std::vector<uint64_t>> got(nq);
    AnnRoute route = AnnRoute::Exact;
    auto one_query = [&](size_t q) {
      std::span<const float> qv(d.queries.data() + q * dim, dim);
      auto hits = fx.search(qv, k, 128, f.filter, q == 0 ? &route : nullptr).value();
      got[q].clear();
      for (auto& h : hits) got[q].push_back(h.row_id);
    };
    double qps = run_queries(nq, 1, one_query);
    std::printf("filtered %-28s orvex route %-26s recall %.4f QPS %8.0f", f.what, route_name(route), recall(got, ftruth), qps);
#ifdef DZ_HAVE_FAISS
    {
      faiss::IndexFlatL2 flat(dim);
      flat.add(n, d.base.data());
      std::vector<faiss::Index::idx_t> allowed;
      for (size_t i = 0; i < n; ++i) {
        if (f.pass(i)) allowed.push_back(faiss::Index::idx_t(i));
      }
      faiss::IDSelectorBatch sel(allowed.size(), allowed.data());
      faiss::SearchParameters params;
      params.sel = &sel;
      omp_set_num_threads(1);
      std::vector<std::vector<uint64_t>> fgot(nq);
      try {
        double fqps = run_queries(nq, 1, [&](size_t q) {
          float dd[16];
          faiss::Index::idx_t ll[16];
          flat.search(1, d.queries.data() + q * dim, k, dd, ll, &params);
          fgot[q].clear();
          for (size_t i = 0; i < k; ++i) {
            if (ll[i] >= 0) fgot[q].push_back(uint64_t(ll[i]));
          }
        });
        std::printf(" | FAISS IndexFlat+IDSelector recall %.4f QPS %8.0f (ratio %.2f)", recall(fgot, ftruth), fqps,
                    qps / fqps);
      } catch (const std::exception& e) {
        std::printf(" | FAISS IndexFlat with a selector unsupported here");
      }
    }
#endif
#ifdef DZ_HAVE_HNSWLIB
    {
      // hnswlib 0.6 has no filter callback: over-fetch (k / share, at least
      // 4k) and keep the first k passing hits.
      size_t passing = 0;
      for (size_t i = 0; i < n; ++i) passing += f.pass(i);
      size_t fetch = std::min<size_t>(n, std::max<size_t>(4 * k, k * n / std::max<size_t>(1, passing) * 2));
      hnsw_ptr->setEf(std::max<size_t>(fetch, 64));
      std::vector<std::vector<uint64_t>> hgot(nq);
      double hqps = run_queries(nq, 1, [&](size_t q) {
        auto pq = hnsw_ptr->searchKnn(d.queries.data() + q * dim, fetch);
        std::vector<std::pair<float, uint64_t>> all;
        while (!pq.empty()) {
          all.emplace_back(pq.top().first, pq.top().second);
          pq.pop();
        }
        std::sort(all.begin(), all.end());
        hgot[q].clear();
        for (auto& [dd, id] : all) {
          if (hgot[q].size() < k && f.pass(id)) hgot[q].push_back(id);
        }
      });
      std::printf(" | hnswlib over-fetch %zu + post-filter recall %.4f QPS %8.0f", fetch, recall(hgot, ftruth), hqps);
    }
#endif
    std::printf("\n");
  }
  std::printf("peak RSS: %ld MiB\n", peak_rss_mib());
}

// The N-thread builds only, orvex and hnswlib alternating.
void run_builds(size_t n, size_t dim, size_t threads, uint8_t metric, size_t rounds, bool peer) {
  std::printf("\n=== builds: n=%zu dim=%zu threads=%zu metric=%s rounds=%zu ===\n", n, dim, threads,
              metric == orvex::kMetricCosine ? "cosine" : "l2", rounds);
  Data d = make_data(n, dim, 0, metric == orvex::kMetricCosine);
  ThreadPool many(threads);
  for (size_t r = 0; r < rounds; ++r) {
    auto rows = rows_of(d, 0);
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    AnnIndex ix = AnnIndex::build(std::move(rows), 0, metric, uint16_t(dim), &many).value();
    const double orvex_wall = seconds_since(t0), orvex_cpu = cpu_seconds() - c0;
    std::printf("round %zu: orvex %.2f s (CPU %.1f s, %zu edges)", r, orvex_wall, orvex_cpu,
                ix.index().graph.edge_count());
    if (!peer) {
      std::printf("\n");
      continue;
    }
#ifdef DZ_HAVE_HNSWLIB
    std::unique_ptr<hnswlib::SpaceInterface<float>> space;
    if (metric == orvex::kMetricCosine) {
      space = std::make_unique<hnswlib::InnerProductSpace>(dim);
    } else {
      space = std::make_unique<hnswlib::L2Space>(dim);
    }
    c0 = cpu_seconds();
    t0 = Clock::now();
    hnswlib::HierarchicalNSW<float> h(space.get(), n, 16, 200, 100);
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t) ts.emplace_back([&] {
      for (size_t i; (i = next++) < n;) h.addPoint(d.base.data() + i * dim, i);
    });
    for (auto& t : ts) t.join();
    const double hnsw_wall = seconds_since(t0), hnsw_cpu = cpu_seconds() - c0;
    std::printf(" | hnswlib %.2f s (CPU %.1f s) | ratio hnswlib/orvex wall %.2f, CPU %.2f", hnsw_wall, hnsw_cpu,
                hnsw_wall / orvex_wall, hnsw_cpu / orvex_cpu);
#endif
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> ns = {20000}, dims = {128, 384, 768};
  size_t nq = 1000, threads = std::max(1u, std::thread::hardware_concurrency()), build_rounds = 0;
  uint8_t metric = orvex::kMetricL2;
  bool peer = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--n") ns = parse_list(argv[i + 1]);
    else if (a == "--dims") dims = parse_list(argv[i + 1]);
    else if (a == "--queries") nq = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--metric") metric = std::string(argv[i + 1]) == "cosine" ? orvex::kMetricCosine : orvex::kMetricL2;
    else if (a == "--build-only") build_rounds = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--peer") peer = std::string(argv[i + 1]) != "0";
  }
  std::printf("orvex L2 path: %s\n", orvex::l2_path() == orvex::L2Path::Avx2 ? "AVX2+FMA"
                                     : orvex::l2_path() == orvex::L2Path::Sse ? "SSE3"
                                                                               : "portable");
  for (size_t n : ns) {
    for (size_t dim : dims) {
      if (build_rounds != 0) {
        run_builds(n, dim, threads, metric, build_rounds, peer);
      } else {
        run(n, dim, nq, threads, metric);
      }
    }
  }
}
