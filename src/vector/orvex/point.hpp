// The point store (vectors and attribute columns), the value check shared by
// every entry point that accepts vectors, attribute filters and their normal
// form, and the per-point norm cache of the cosine metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vector/orvex/error.hpp"
#include "vector/orvex/zeroizing.hpp"

namespace dz::orvex {

using AttributeColumns = std::vector<std::vector<uint32_t>>;

// The largest magnitude a coordinate may have at dimension d, so that no
// squared L2 distance of two vectors can overflow f32.
double value_bound(size_t dim);

class PointStore {
 public:
  // Takes over the flat row-major vectors and the columns; checks, in order:
  // dim > 0, whole rows, point count below 2^32, the values, column lengths.
  static OrvexResult<PointStore> create(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes);
  // The same checks but the values, for vectors that passed them when their
  // store was built and come back unchanged (an authenticated segment).
  static OrvexResult<PointStore> create_screened(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes);

  PointStore() = default;
  PointStore(PointStore&&) noexcept = default;
  PointStore& operator=(PointStore&&) noexcept = default;

  size_t dim() const { return dim_; }
  size_t count() const { return count_; }
  std::span<const float> vector(size_t i) const { return {vectors_.data() + i * dim_, dim_}; }
  const ZeroizedFloats& vectors() const { return vectors_; }
  const AttributeColumns& attributes() const { return attributes_; }
  size_t attribute_count() const { return attributes_.size(); }

  // Gives the buffers back (the store is left empty).
  ZeroizedFloats take_vectors() { return std::move(vectors_); }
  AttributeColumns take_attributes() { return std::move(attributes_); }

 private:
  static OrvexResult<PointStore> make(ZeroizedFloats vectors, size_t dim, AttributeColumns attributes,
                                      bool screen_values);

  ZeroizedFloats vectors_;
  AttributeColumns attributes_;
  size_t dim_ = 0;
  size_t count_ = 0;
};

// Rows (points) per pool index of the per-row passes over a whole store:
// screening its values, normalizing its rows, its cosine norms. Each row's
// outcome is its own, and the first failing row is the one reported, so the
// passes answer as one walk does; arrays under two stretches stay on the
// calling thread.
inline constexpr size_t kRowStretch = 1024;

// Fails on dim = 0, or on the first value that is not finite or exceeds the
// value bound. `name` leads the messages ("vector", "query", ...).
OrvexResult<void> validate_vector_values(std::span<const float> values, size_t dim, std::string_view name);

// The value of attribute a for point i; both in range (else the process stops).
uint32_t attribute_value(const AttributeColumns& columns, size_t a, size_t i);

struct FilterTerm {
  uint64_t attribute = 0;
  std::vector<uint32_t> values;
  bool operator==(const FilterTerm&) const = default;
};
using AttributeFilter = std::vector<FilterTerm>;

// Normal form: terms by ascending attribute, one per attribute (repeated
// attributes intersect), values strictly ascending.
AttributeFilter orvex_normalize_filter(AttributeFilter filter);

// Per-point Euclidean norms for the cosine metric (empty for the others);
// refuses a point that is neither zero nor unit length.
OrvexResult<Zeroizing<double>> cosine_norm_cache(const PointStore& store, uint8_t metric);

// Scales each row of `dim` values to unit length in place (f64 sum of squares,
// f64 division, f32 rounding); rows whose sum is not above 0 stay unchanged.
void normalize_rows(std::span<float> values, size_t dim);

}  // namespace dz::orvex
