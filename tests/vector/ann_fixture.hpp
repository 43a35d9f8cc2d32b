// Seeded data sets for index tests and a brute-force oracle of the search
// written from the hit order: passing rows by score under totalOrder, ties in
// internal order (attribute tuple, then row id).
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vector/ann.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::vector::testing {

struct Dataset {
  size_t dim = 0;
  uint8_t metric = 0;
  size_t attribute_count = 0;
  std::vector<std::vector<float>> vectors;
  std::vector<uint64_t> row_ids;
  std::vector<std::vector<uint32_t>> attributes;  // per row
  size_t size() const { return vectors.size(); }
};

struct DatasetSpec {
  size_t n = 100;
  size_t dim = 8;
  uint8_t metric = 0;
  size_t attribute_count = 0;
  uint32_t cardinality = 3;
  size_t clusters = 0;  // 0: uniform noise
  uint64_t seed = 1;
};

inline Dataset make_dataset(const DatasetSpec& s) {
  std::mt19937_64 rng(s.seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<uint32_t> value(0, s.cardinality - 1);
  std::vector<std::vector<float>> centers(s.clusters, std::vector<float>(s.dim));
  for (auto& c : centers) {
    for (auto& x : c) x = 8.0f * noise(rng);
  }
  Dataset d;
  d.dim = s.dim;
  d.metric = s.metric;
  d.attribute_count = s.attribute_count;
  std::uniform_int_distribution<size_t> pick(0, s.clusters == 0 ? 0 : s.clusters - 1);
  for (size_t i = 0; i < s.n; ++i) {
    std::vector<float> v(s.dim);
    const std::vector<float>* c = s.clusters ? &centers[pick(rng)] : nullptr;
    for (size_t j = 0; j < s.dim; ++j) v[j] = (c ? (*c)[j] : 0.0f) + noise(rng);
    d.vectors.push_back(std::move(v));
    // Sparse, shuffled row ids exercise the row-id mapping.
    d.row_ids.push_back(i * 7 + 3);
    std::vector<uint32_t> a(s.attribute_count);
    for (auto& x : a) x = value(rng);
    d.attributes.push_back(std::move(a));
  }
  std::vector<size_t> perm(s.n);
  for (size_t i = 0; i < s.n; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<uint64_t> shuffled(s.n);
  for (size_t i = 0; i < s.n; ++i) shuffled[i] = d.row_ids[perm[i]];
  d.row_ids = std::move(shuffled);
  return d;
}

inline std::vector<AnnBuildRow> rows_of(const Dataset& d) {
  std::vector<AnnBuildRow> rows;
  rows.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    AnnBuildRow r;
    r.vector = orvex::ZeroizedFloats(std::vector<float>(d.vectors[i]));
    r.row_id = d.row_ids[i];
    r.attributes = d.attributes[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

inline AnnIndex build_index(const Dataset& d, ThreadPool* pool = nullptr) {
  auto r = AnnIndex::build(rows_of(d), d.attribute_count, d.metric, static_cast<uint16_t>(d.dim), pool);
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

inline std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v) s = s + double(x) * double(x);
  if (s > 0) {
    double n = std::sqrt(s);
    for (auto& x : v) x = float(double(x) / n);
  }
  return v;
}

inline bool passes(const std::vector<uint32_t>& attrs, const std::vector<orvex::FilterTerm>& filter) {
  for (const auto& t : filter) {
    if (std::find(t.values.begin(), t.values.end(), attrs[t.attribute]) == t.values.end()) return false;
  }
  return true;
}

// Score of a row for the query, as the metrics define it.
inline float oracle_score(const Dataset& d, size_t i, const std::vector<float>& query) {
  using namespace orvex;
  if (d.metric == kMetricL2) return l2_squared_distance(query, d.vectors[i]);
  if (d.metric == kMetricInnerProduct) return -float(inner_product(query, d.vectors[i]));
  std::vector<float> p = unit(d.vectors[i]), q = unit(query);
  return cosine_from_parts(dot4(q, p), std::sqrt(dot4(p, p)), std::sqrt(dot4(q, q)));
}

inline std::vector<AnnHit> oracle_search(const Dataset& d, const std::vector<float>& query, size_t k,
                                         const std::vector<orvex::FilterTerm>& filter) {
  struct Cand {
    uint32_t key;
    const std::vector<uint32_t>* tuple;
    uint64_t row_id;
    float score;
  };
  std::vector<Cand> all;
  for (size_t i = 0; i < d.size(); ++i) {
    if (!passes(d.attributes[i], filter)) continue;
    float s = oracle_score(d, i, query);
    all.push_back({orvex::order_key(s), &d.attributes[i], d.row_ids[i], s});
  }
  std::sort(all.begin(), all.end(), [](const Cand& a, const Cand& b) {
    if (a.key != b.key) return a.key < b.key;
    if (*a.tuple != *b.tuple) return *a.tuple < *b.tuple;
    return a.row_id < b.row_id;
  });
  std::vector<AnnHit> hits;
  for (size_t i = 0; i < all.size() && i < k; ++i) {
    float dist = d.metric == orvex::kMetricL2 ? std::sqrt(all[i].score) : all[i].score;
    hits.push_back({all[i].row_id, dist});
  }
  return hits;
}

// `points` rows of `dim` components around `centres` centres drawn as
// `spread` times a standard normal, each point its centre plus a standard
// normal, every `repeat_every`-th point (i % repeat_every == repeat_every - 1)
// a copy of an earlier one, so that searches meet ties. `label(i, rng, row)`
// gives row i its id and attributes once its vector is drawn.
template <class Label>
std::vector<AnnBuildRow> clustered_rows_with_repeats(size_t points, size_t dim, size_t centres, float spread,
                                                     size_t repeat_every, uint64_t seed, Label label) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centre_points(centres, std::vector<float>(dim));
  for (auto& c : centre_points) {
    for (auto& x : c) x = spread * g(rng);
  }
  std::vector<AnnBuildRow> rows(points);
  std::vector<std::vector<float>> kept;
  kept.reserve(points);
  for (size_t i = 0; i < points; ++i) {
    std::vector<float> v(dim);
    if (i % repeat_every == repeat_every - 1) {
      v = kept[rng() % i];
    } else {
      const auto& c = centre_points[rng() % centre_points.size()];
      for (size_t j = 0; j < dim; ++j) v[j] = c[j] + g(rng);
    }
    kept.push_back(v);
    rows[i].vector = orvex::ZeroizedFloats(std::move(v));
    label(i, rng, rows[i]);
  }
  return rows;
}

}  // namespace dz::vector::testing
