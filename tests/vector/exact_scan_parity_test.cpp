// The exact scan against the scan as it was first written, kept here as the
// oracle: same ids, same order, same score bits, on seeded sets with ties
// (repeated points and points scaled by powers of two), zero points and
// queries, values at the store's bound and near the smallest normals,
// widths that are and are not multiples of the lane width, and sets below,
// at and above the stretch the scan is split into.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/thread_pool.hpp"
#include "held_workers.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/search.hpp"

namespace dz::orvex {
namespace {

// ---- The oracle: the scan as first written, run on one thread. ----

__attribute__((target("avx2,fma"))) void oracle_dot4_x4_avx2(std::span<const float> a, const float* const b[4],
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

void oracle_dot4_x4(std::span<const float> a, const float* const b[4], double out[4]) {
  if (cpu_features().avx2 && cpu_features().fma) {
    oracle_dot4_x4_avx2(a, b, out);
    return;
  }
  for (int k = 0; k < 4; ++k) out[k] = dot_product_kernel(a, std::span<const float>(b[k], a.size()));
}

uint64_t oracle_key(const SearchCandidate& c) { return uint64_t{order_key(c.score)} << 32 | c.id; }

void oracle_radix(std::span<SearchCandidate> hits, std::span<SearchCandidate> spare) {
  if (hits.size() <= 20) {
    std::sort(hits.begin(), hits.end(), candidate_order);
    return;
  }
  std::vector<size_t> counts(8 * 257, 0);
  for (const SearchCandidate& c : hits) {
    const uint64_t k = oracle_key(c);
    for (unsigned d = 0; d < 8; ++d) ++counts[d * 257 + ((k >> (8 * d)) & 0xFF) + 1];
  }
  const uint64_t first = oracle_key(hits[0]);
  std::span<SearchCandidate> from = hits, to = spare;
  for (unsigned d = 0; d < 8; ++d) {
    size_t* starts = counts.data() + d * 257;
    if (starts[((first >> (8 * d)) & 0xFF) + 1] == hits.size()) continue;
    for (size_t b = 0; b < 256; ++b) starts[b + 1] += starts[b];
    for (const SearchCandidate& c : from) to[starts[(oracle_key(c) >> (8 * d)) & 0xFF]++] = c;
    std::swap(from, to);
  }
  if (from.data() != hits.data()) std::copy(from.begin(), from.end(), hits.begin());
}

void oracle_merge(std::vector<SearchCandidate>& hits, std::vector<SearchCandidate>& spare, size_t run) {
  const size_t n = hits.size();
  for (; run < n; run *= 2) {
    for (size_t start = 0; start < n; start += 2 * run) {
      const SearchCandidate* a = hits.data() + start;
      const SearchCandidate* const a_end = hits.data() + std::min(n, start + run);
      const SearchCandidate* b = a_end;
      const SearchCandidate* const b_end = hits.data() + std::min(n, start + 2 * run);
      SearchCandidate* to = spare.data() + start;
      while (a != a_end && b != b_end) {
        const bool take_b = oracle_key(*b) < oracle_key(*a);
        *to++ = take_b ? *b : *a;
        b += take_b;
        a += !take_b;
      }
      to = std::copy(a, a_end, to);
      std::copy(b, b_end, to);
    }
    hits.swap(spare);
  }
}

constexpr size_t kOracleStretch = 2048;

std::vector<SearchCandidate> oracle_exact_search(const OrvexIndex& index, std::span<const float> query,
                                                 std::span<const uint64_t> cells, size_t k) {
  std::vector<SearchCandidate> out;
  if (k == 0) return out;
  uint64_t total = 0;
  for (uint64_t c : cells) total += index.partition.cells[c].members.size();
  const double qn = index.metric() == kMetricCosine ? std::sqrt(dot4(query, query)) : 0.0;
  if (index.metric() == kMetricCosine && total <= 2 * static_cast<uint64_t>(k)) {
    out.resize(total);
    size_t at = 0;
    for (uint64_t c : cells) {
      for (uint32_t p : index.partition.cells[c].members) out[at++].id = p;
    }
    const size_t stretches = (out.size() + kOracleStretch - 1) / kOracleStretch;
    std::vector<SearchCandidate> spare(out.size());
    for (size_t s = 0; s < stretches; ++s) {
      const size_t end = std::min(out.size(), (s + 1) * kOracleStretch);
      size_t i = s * kOracleStretch;
      for (; i + 4 <= end; i += 4) {
        const float* b[4];
        for (int j = 0; j < 4; ++j) b[j] = index.store.vector(out[i + j].id).data();
        double dots[4];
        oracle_dot4_x4(query, b, dots);
        for (int j = 0; j < 4; ++j) {
          const uint32_t p = out[i + j].id;
          out[i + j].score = cosine_from_parts(dots[j], index.cosine_norms[p], qn);
        }
      }
      for (; i < end; ++i) out[i].score = exact_score(index, query, qn, out[i].id);
      const size_t begin = s * kOracleStretch;
      oracle_radix(std::span(out).subspan(begin, end - begin), std::span(spare).subspan(begin, end - begin));
    }
    if (stretches >= 2) oracle_merge(out, spare, kOracleStretch);
    if (out.size() > k) out.resize(k);
    return out;
  }
  out.reserve(std::min<uint64_t>(k, total));
  const bool batch = index.metric() == kMetricL2 || index.metric() == kMetricInnerProduct;
  float block[4];
  for (uint64_t c : cells) {
    const auto& members = index.partition.cells[c].members;
    for (size_t i = 0; i < members.size(); ++i) {
      const bool batched = batch && i / 4 * 4 + 4 <= members.size();
      if (batched && i % 4 == 0) {
        const float* b[4];
        for (int j = 0; j < 4; ++j) b[j] = index.store.vector(members[i + j]).data();
        if (index.metric() == kMetricL2) {
          l2_squared_distance_x4(query, b, block);
        } else {
          double dots[4];
          inner_product_x4(query, b, dots);
          for (int j = 0; j < 4; ++j) block[j] = -static_cast<float>(dots[j]);
        }
      }
      const uint32_t p = members[i];
      const float s = batched ? block[i % 4] : exact_score(index, query, qn, p);
      if (out.size() < k) {
        out.push_back({p, s});
        std::push_heap(out.begin(), out.end(), candidate_order);
      } else if (s < out.front().score) {
        std::pop_heap(out.begin(), out.end(), candidate_order);
        out.back() = {p, s};
        std::push_heap(out.begin(), out.end(), candidate_order);
      }
    }
  }
  sort_hits(out);
  return out;
}

// ---- Seeded sets. ----

// Points of `dim` floats (the index keeps cosine points normalized): mostly normal noise at several scales, with
// repeats of earlier points, copies scaled by powers of two (equal cosine
// scores), zero points, values at the store's bound and tiny ones.
std::vector<float> make_points(std::mt19937_64& rng, size_t n, size_t dim) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float bound = std::nextafter(static_cast<float>(std::sqrt(3.4028234663852886e38 / (8.0 * dim))), 0.0f);
  std::vector<float> v(n * dim);
  for (size_t p = 0; p < n; ++p) {
    float* row = v.data() + p * dim;
    const unsigned kind = rng() % 16;
    if (p > 0 && kind < 3) {
      const float* earlier = v.data() + (rng() % p) * dim;
      const float scale = kind == 0 ? 1.0f : kind == 1 ? 0.5f : 0.25f;
      for (size_t i = 0; i < dim; ++i) row[i] = earlier[i] * scale;
    } else if (kind == 3) {
      std::fill(row, row + dim, 0.0f);
    } else if (kind == 4) {
      for (size_t i = 0; i < dim; ++i) row[i] = (rng() & 1 ? bound : -bound) * (rng() % 4 == 0 ? 0.5f : 1.0f);
    } else if (kind == 5) {
      for (size_t i = 0; i < dim; ++i) row[i] = noise(rng) * 1e-30f;
    } else {
      const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 21) - 10);
      for (size_t i = 0; i < dim; ++i) row[i] = noise(rng) * scale;
    }
  }
  return v;
}

OrvexIndex make_index(std::vector<float> points, size_t dim, uint8_t metric, std::vector<PartitionCell> cells) {
  OrvexIndex ix;
  ix.params = AnnBuildParams::defaults(metric);
  if (metric == kMetricCosine) normalize_rows(points, dim);
  ZeroizedFloats flat;
  flat.append(std::span<const float>(points));
  auto store = PointStore::create(std::move(flat), dim, {});
  EXPECT_TRUE(store.has_value()) << store.error().display();
  ix.store = std::move(store).value();
  auto norms = cosine_norm_cache(ix.store, metric);
  EXPECT_TRUE(norms.has_value()) << norms.error().display();
  ix.cosine_norms = std::move(norms).value();
  ix.partition.cells = std::move(cells);
  return ix;
}

// Contiguous id ranges of random lengths, as a partition makes them.
std::vector<PartitionCell> make_cells(std::mt19937_64& rng, size_t n) {
  std::vector<PartitionCell> cells;
  for (size_t at = 0; at < n;) {
    const size_t len = std::min(n - at, 1 + static_cast<size_t>(rng() % (n / 3 + 2)));
    PartitionCell cell;
    cell.key = {static_cast<uint32_t>(cells.size())};
    for (size_t i = 0; i < len; ++i) cell.members.push_back(static_cast<uint32_t>(at + i));
    cells.push_back(std::move(cell));
    at += len;
  }
  return cells;
}

void expect_same(const std::vector<SearchCandidate>& got, const std::vector<SearchCandidate>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].id, want[i].id) << what << " at " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << what << " at " << i;
  }
}

TEST(ExactScanParity, MatchesTheFirstScanBitForBit) {
  std::mt19937_64 rng(20261216);
  struct Shape {
    size_t n, dim;
  };
  const std::vector<Shape> shapes = {{5, 1},    {37, 3},    {2047, 7},  {2049, 384},
                                     {3001, 385}, {6001, 384}, {4100, 1}, {700, 385}};
  for (const Shape& shape : shapes) {
    const std::vector<float> points = make_points(rng, shape.n, shape.dim);
    for (uint8_t metric : {kMetricCosine, kMetricL2, kMetricInnerProduct}) {
      const std::vector<PartitionCell> cells = make_cells(rng, shape.n);
      const OrvexIndex ix = make_index(points, shape.dim, metric, cells);
      // Every cell in order; every cell in reverse (ids not ascending
      // across cells); every other cell.
      std::vector<std::vector<uint64_t>> lists(3);
      for (uint64_t c = 0; c < cells.size(); ++c) {
        lists[0].push_back(c);
        lists[1].insert(lists[1].begin(), c);
        if (c % 2 == 0) lists[2].push_back(c);
      }
      std::normal_distribution<float> noise(0.0f, 1.0f);
      for (int qi = 0; qi < 4; ++qi) {
        std::vector<float> q(shape.dim);
        if (qi == 0) {
          std::fill(q.begin(), q.end(), 0.0f);
        } else if (qi == 1) {
          const size_t p = rng() % shape.n;
          std::copy(points.begin() + p * shape.dim, points.begin() + (p + 1) * shape.dim, q.begin());
        } else {
          for (float& x : q) x = noise(rng);
        }
        for (const auto& list : lists) {
          uint64_t admitted = 0;
          for (uint64_t c : list) admitted += cells[c].members.size();
          for (size_t k : {size_t{1}, size_t{admitted / 2 + 1}, size_t{admitted}, size_t{admitted + 3},
                           size_t{admitted > 1 ? admitted - 1 : 1}, size_t{1 + rng() % (admitted + 1)}}) {
            const std::string what = "n " + std::to_string(shape.n) + " dim " + std::to_string(shape.dim) +
                                     " metric " + std::to_string(metric) + " query " + std::to_string(qi) +
                                     " cells " + std::to_string(list.size()) + " k " + std::to_string(k);
            expect_same(exact_search(ix, q, list, k), oracle_exact_search(ix, q, list, k), what);
          }
        }
      }
    }
  }
}

// The ranking split over one, two and eight threads gives the first scan's
// answer: each count in a child process pinned to that many processors, so
// the process-wide pool the ranking runs on is built with that many
// threads. Widths that are no multiple of the kernels' turns, sets of one
// to several stretches, ties and zero points from make_points.
TEST(ExactScanParity, SameAnswerOnOneTwoAndEightThreads) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
    if (threads > cpus.size()) continue;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < threads; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof(some), &some) != 0 || ThreadPool::global().thread_count() != threads) _exit(2);
      std::mt19937_64 rng(20261218 + threads);
      bool same = true;
      for (const auto& [n, dim] : {std::pair<size_t, size_t>{2049, 391}, {6001, 23}, {10007, 100}}) {
        const std::vector<float> points = make_points(rng, n, dim);
        const std::vector<PartitionCell> cells = make_cells(rng, n);
        const OrvexIndex ix = make_index(points, dim, kMetricCosine, cells);
        std::vector<uint64_t> all(cells.size());
        for (uint64_t c = 0; c < cells.size(); ++c) all[c] = cells.size() - 1 - c;
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> q(dim);
        for (float& x : q) x = noise(rng);
        for (size_t k : {n / 2 + 1, n - 1, n}) {
          const std::vector<SearchCandidate> got = exact_search(ix, q, all, k);
          const std::vector<SearchCandidate> want = oracle_exact_search(ix, q, all, k);
          same = same && got.size() == want.size();
          for (size_t i = 0; same && i < got.size(); ++i) {
            same = got[i].id == want[i].id &&
                   std::bit_cast<uint32_t>(got[i].score) == std::bit_cast<uint32_t>(want[i].score);
          }
        }
      }
      _exit(same ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << threads << " threads";
    EXPECT_EQ(WEXITSTATUS(status), 0) << threads << " threads (2: the pool was not built with them)";
  }
}

using namespace held_workers;

// With an owner kept alive, the ranking does not wait for a stretch whose
// worker is held back: the caller scores it again, and the answer is the
// first scan's. Released after the last search (and after the test let go
// of the index), the held runs finish on the index their owner keeps.
TEST(ExactScanParity, TakenOverStretchesGiveTheSameAnswer) {
  if (ThreadPool::global().thread_count() < 2) GTEST_SKIP() << "one processor: no workers to hold back";
  std::mt19937_64 rng(20261218);
  const size_t n = 10007, dim = 100;
  const std::vector<float> points = make_points(rng, n, dim);
  const std::vector<PartitionCell> cells = make_cells(rng, n);
  auto ix = std::make_shared<const OrvexIndex>(make_index(points, dim, kMetricCosine, cells));
  std::vector<uint64_t> all(cells.size());
  for (uint64_t c = 0; c < cells.size(); ++c) all[c] = c;
  g_release.store(false);
  g_held.store(0);
  ThreadPool::hold_back_workers_for_testing(hold_until_released);
  {
    const ThreadPool::KeepAlive keep(ix);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int round = 0; round < 6; ++round) {
      std::vector<float> q(dim);
      for (float& x : q) x = noise(rng);
      for (size_t k : {n / 2 + 1, n}) {
        const std::vector<SearchCandidate> got = exact_search(*ix, q, all, k);
        const std::vector<SearchCandidate> want = oracle_exact_search(*ix, q, all, k);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].id, want[i].id) << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << i;
        }
      }
    }
  }
  EXPECT_GT(g_held.load(), 0u);
  const std::weak_ptr<const OrvexIndex> index_left(ix);
  ix.reset();
  g_release.store(true);
  ThreadPool::hold_back_workers_for_testing(nullptr);
  // The last late run lets go of the index (and its job's state).
  while (!index_left.expired()) std::this_thread::yield();
  EXPECT_FALSE(g_release_timed_out.load());
}

}  // namespace
}  // namespace dz::orvex
