#include "vector/orvex/point.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/thread_pool.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/parallel.hpp"

namespace dz::orvex {

double value_bound(size_t dim) { return std::sqrt(3.4028234663852886e38 / (8.0 * static_cast<double>(dim))); }

namespace {

// The largest float not above `bound`: a float's magnitude exceeds `bound`
// exactly when it exceeds this one.
float float_floor(double bound) {
  float f = static_cast<float>(bound);
  if (static_cast<double>(f) > bound) f = std::nextafter(f, 0.0f);
  return f;
}

}  // namespace

namespace {

constexpr size_t kScreenBlock = 256;
// Values per pool index of a screen: whole blocks, so a stretch's blocks are
// those one walk screens.
constexpr size_t kScreenStretch = kRowStretch * kScreenBlock;

// The flat index of the first value in [from, to) that is not finite or
// exceeds `bound` (`limit` is the largest float within it); `to` when none.
// `from` starts a block. Blocks are screened without a branch per value
// (NaN and infinities fail the comparison too); only a block with an
// offender is walked value by value, so the first offender is the one found.
size_t first_out_of_bound(std::span<const float> values, size_t from, size_t to, double bound, float limit) {
  for (size_t at = from; at < to; at += kScreenBlock) {
    const size_t end = std::min(to, at + kScreenBlock);
    // A count of values within the bound (the form the compiler turns into
    // vector compares); NaN is never within.
    uint32_t within = 0;
    for (size_t i = at; i < end; ++i) within += std::fabs(values[i]) <= limit ? 1u : 0u;
    if (within == end - at) continue;
    for (size_t i = at; i < end; ++i) {
      const float v = values[i];
      if (!std::isfinite(v) || std::fabs(static_cast<double>(v)) > bound) return i;
    }
  }
  return to;
}

}  // namespace

OrvexResult<void> validate_vector_values(std::span<const float> values, size_t dim, std::string_view name) {
  if (dim == 0) return fail(OrvexError::invalid_input(std::string(name) + " dimension must be greater than zero"));
  const double bound = value_bound(dim);
  const float limit = float_floor(bound);
  const size_t n = values.size();
  size_t first = n;
  if (n < 2 * kScreenStretch) {
    first = first_out_of_bound(values, 0, n, bound, limit);
  } else {
    // Each stretch finds its own first offender; the lowest stretch with one
    // holds the first of all, and stretches past it need not be screened.
    const size_t stretches = (n + kScreenStretch - 1) / kScreenStretch;
    std::vector<size_t> found(stretches, n);
    std::atomic<size_t> lowest{stretches};
    run_indexed(
        ThreadPool::global(), stretches,
        [&](size_t k) {
          const size_t to = std::min(n, (k + 1) * kScreenStretch);
          const size_t f = first_out_of_bound(values, k * kScreenStretch, to, bound, limit);
          if (f == to) return;
          found[k] = f;
          size_t seen = lowest.load(std::memory_order_relaxed);
          while (k < seen && !lowest.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
          }
        },
        [&](size_t k) { return k > lowest.load(std::memory_order_relaxed); });
    for (const size_t f : found) {
      if (f < n) {
        first = f;
        break;
      }
    }
  }
  if (first == n) return {};
  const float v = values[first];
  return fail(OrvexError::invalid_input(std::string(name) + " value at flat index " + std::to_string(first) +
                                        " must be finite with absolute magnitude at most " + fmt_double(bound) +
                                        " for dimension " + std::to_string(dim) + ", got " + fmt_float(v)));
}

OrvexResult<PointStore> PointStore::create(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes) {
  return make(std::move(vectors), dim, std::move(attributes), true);
}

OrvexResult<PointStore> PointStore::create_screened(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes) {
  return make(std::move(vectors), dim, std::move(attributes), false);
}

OrvexResult<PointStore> PointStore::make(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes,
                                         bool screen_values) {
  if (dim == 0) return fail(OrvexError::invalid_input("vector dimension must be greater than zero"));
  if (vectors.size() % dim != 0) {
    return fail(OrvexError::invalid_input("vector data length " + std::to_string(vectors.size()) +
                                          " must be divisible by dimension " + std::to_string(dim)));
  }
  const size_t count = vectors.size() / dim;
  if (count >= (uint64_t{1} << 32)) return fail(OrvexError::overflow("point count exceeds the u32 identifier space"));
  if (screen_values) DZ_CHECK(validate_vector_values(vectors.span(), dim, "vector"));
  for (size_t a = 0; a < attributes.size(); ++a) {
    if (attributes[a].size() != count) {
      return fail(OrvexError::invalid_input("attribute column " + std::to_string(a) + " length " +
                                            std::to_string(attributes[a].size()) + " must equal point count " +
                                            std::to_string(count)));
    }
  }
  PointStore s;
  s.vectors_ = std::move(vectors);
  s.attributes_ = std::move(attributes);
  s.dim_ = dim;
  s.count_ = count;
  return s;
}

uint32_t attribute_value(const AttributeColumns& columns, size_t a, size_t i) {
  if (a >= columns.size() || i >= columns[a].size()) {
    std::fprintf(stderr, "attribute index out of range\n");
    std::abort();
  }
  return columns[a][i];
}

namespace {
template <class T, class Less>
void small_sort(std::vector<T>& v, Less less) {
  // Insertion sort for short lists is a speed choice only; the order is total.
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      T x = std::move(v[i]);
      size_t j = i;
      while (j > 0 && less(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}
}  // namespace

AttributeFilter orvex_normalize_filter(AttributeFilter filter) {
  for (auto& t : filter) {
    small_sort(t.values, std::less<uint32_t>());
    t.values.erase(std::unique(t.values.begin(), t.values.end()), t.values.end());
  }
  small_sort(filter, [](const FilterTerm& a, const FilterTerm& b) { return a.attribute < b.attribute; });
  AttributeFilter out;
  out.reserve(filter.size());
  for (auto& t : filter) {
    if (!out.empty() && out.back().attribute == t.attribute) {
      auto& prev = out.back().values;
      std::vector<uint32_t> both;
      both.reserve(std::min(prev.size(), t.values.size()));
      std::set_intersection(prev.begin(), prev.end(), t.values.begin(), t.values.end(), std::back_inserter(both));
      prev = std::move(both);
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

namespace {

// A point that is neither zero nor of unit length, with its squared norm.
struct OffNormPoint {
  size_t point = 0;
  double square = 0.0;
};

// The norms of points [from, to) into `norms`, eight points' squared norms at
// a time (`from` a multiple of eight, so the groups are one walk's); the
// first point of the stretch neither zero nor of unit length, if any.
std::optional<OffNormPoint> stretch_norms(const PointStore& store, size_t from, size_t to, double* norms) {
  double squares[8];
  for (size_t at = from; at < to; at += 8) {
    const size_t group = std::min<size_t>(8, to - at);
    if (group == 8) {
      const float* rows[8];
      for (size_t k = 0; k < 8; ++k) rows[k] = store.vector(at + k).data();
      dot4_self_x8(rows, store.dim(), squares);
    } else {
      for (size_t k = 0; k < group; ++k) squares[k] = dot4(store.vector(at + k), store.vector(at + k));
    }
    for (size_t k = 0; k < group; ++k) {
      const double s = squares[k];
      if (s != 0.0 && std::fabs(s - 1.0) > 1e-4) return OffNormPoint{at + k, s};
      norms[at + k] = std::sqrt(s);
    }
  }
  return std::nullopt;
}

}  // namespace

OrvexResult<Zeroizing<double>> cosine_norm_cache(const PointStore& store, uint8_t metric) {
  Zeroizing<double> norms;
  if (metric != kMetricCosine) return norms;
  const size_t n = store.count();
  try {
    norms.resize(n);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate exact cosine norm cache for " + std::to_string(n) +
                                     " points: " + e.what()));
  }
  // Checked in point order: the first offending point is the one reported
  // (a stretch past a stretch that found one need not be taken).
  std::optional<OffNormPoint> off;
  if (n < 2 * kRowStretch) {
    off = stretch_norms(store, 0, n, norms.data());
  } else {
    const size_t stretches = (n + kRowStretch - 1) / kRowStretch;
    std::vector<std::optional<OffNormPoint>> found(stretches);
    std::atomic<size_t> lowest{stretches};
    run_indexed(
        ThreadPool::global(), stretches,
        [&](size_t k) {
          found[k] = stretch_norms(store, k * kRowStretch, std::min(n, (k + 1) * kRowStretch), norms.data());
          if (!found[k]) return;
          size_t seen = lowest.load(std::memory_order_relaxed);
          while (k < seen && !lowest.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
          }
        },
        [&](size_t k) { return k > lowest.load(std::memory_order_relaxed); });
    for (const auto& f : found) {
      if (f) {
        off = f;
        break;
      }
    }
  }
  if (off) {
    return fail(OrvexError::invalid_format("cosine point " + std::to_string(off->point) +
                                           " must be zero or unit-normalized, got squared norm " +
                                           fmt_double(off->square)));
  }
  return norms;
}

}  // namespace dz::orvex
