#include "vector/ann.hpp"

#include "vector/ann_ranked_hits.hpp"

#include <algorithm>
#include <cmath>
#include <new>


namespace dz::vector {

using namespace orvex;

std::string AnnBuildError::display() const {
  switch (kind) {
    case Kind::Orvex: return "ORVEX rejected the index: " + orvex.display();
    case Kind::NoRows: return "ANN build requires at least one row";
    case Kind::VectorDimMismatch:
      return "ANN build vector dim mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got) +
             " for row_id " + std::to_string(row_id);
    case Kind::AttributeArityMismatch:
      return "ANN build attribute arity mismatch: expected " + std::to_string(expected) + ", got " +
             std::to_string(got) + " for row_id " + std::to_string(row_id);
    case Kind::DuplicateRowId: return "ANN build contains duplicate row_id " + std::to_string(row_id);
    case Kind::OutOfMemory: return "ANN build ran out of memory";
    case Kind::Interrupted: return "ANN build interrupted";
  }
  return {};
}

namespace {

// The index over rows in ascending row-id order (no id twice).
Result<void, AnnBuildError> index_sorted(ZeroizedFloats flat, std::span<const uint64_t> sorted_ids,
                                         AttributeColumns columns, uint8_t metric, uint16_t dim, ThreadPool* pool,
                                         const CancelFlag* cancel, orvex::OrvexIndex& index_out,
                                         std::vector<uint64_t>& ids_out, uint64_t& max_out) {
  using K = AnnBuildError::Kind;
  max_out = sorted_ids.back();
  const size_t n = sorted_ids.size();
  auto store = PointStore::create(std::move(flat), dim, std::move(columns));
  if (!store) return fail(AnnBuildError{K::Orvex, std::move(store).error()});
  auto built = OrvexIndex::build(std::move(*store), AnnBuildParams::defaults(metric), pool, cancel);
  if (!built && built.error().kind == OrvexErrorKind::Interrupted) return fail(AnnBuildError{K::Interrupted});
  if (!built) return fail(AnnBuildError{K::Orvex, std::move(built).error()});
  index_out = std::move(*built);
  ids_out.resize(n);
  for (size_t p = 0; p < n; ++p) ids_out[p] = sorted_ids[index_out.original_ids[p]];
  return {};
}

Result<void, AnnBuildError> build_impl(std::vector<AnnBuildRow>& rows, size_t attribute_count, uint8_t metric,
                                           uint16_t dim, ThreadPool* pool, const CancelFlag* cancel,
                                           orvex::OrvexIndex& index_out, std::vector<uint64_t>& ids_out,
                                           uint64_t& max_out) {
  using K = AnnBuildError::Kind;
  if (rows.empty()) return fail(AnnBuildError{K::NoRows});
  for (const auto& r : rows) {
    if (r.vector.size() != dim) {
      AnnBuildError e{K::VectorDimMismatch};
      e.expected = dim;
      e.got = r.vector.size();
      e.row_id = r.row_id;
      return fail(std::move(e));
    }
    if (r.attributes.size() != attribute_count) {
      AnnBuildError e{K::AttributeArityMismatch};
      e.expected = attribute_count;
      e.got = r.attributes.size();
      e.row_id = r.row_id;
      return fail(std::move(e));
    }
  }
  if (rows.size() > 1) {
    std::sort(rows.begin(), rows.end(), [](const AnnBuildRow& a, const AnnBuildRow& b) { return a.row_id < b.row_id; });
    for (size_t i = 1; i < rows.size(); ++i) {
      if (rows[i].row_id == rows[i - 1].row_id) {
        AnnBuildError e{K::DuplicateRowId};
        e.row_id = rows[i].row_id;
        return fail(std::move(e));
      }
    }
  }
  const size_t n = rows.size();
  ZeroizedFloats flat;
  flat.reserve(n * dim);
  std::vector<uint64_t> sorted_ids;
  sorted_ids.reserve(n);
  AttributeColumns columns(std::max<size_t>(attribute_count, 1));
  for (auto& col : columns) col.reserve(n);
  for (auto& r : rows) {
    flat.append(r.vector.span());
    r.vector.wipe();
    sorted_ids.push_back(r.row_id);
    if (attribute_count == 0) {
      columns[0].push_back(0);
    } else {
      for (size_t a = 0; a < attribute_count; ++a) columns[a].push_back(r.attributes[a]);
    }
  }
  return index_sorted(std::move(flat), sorted_ids, std::move(columns), metric, dim, pool, cancel, index_out, ids_out,
                      max_out);
}

// Rows taken into ascending row-id order: a copy of each vector, made only
// when the ids do not come ascending already.
void sort_columns(AnnBuildColumns& c, uint16_t dim) {
  const size_t n = c.row_ids.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return c.row_ids[a] < c.row_ids[b]; });
  ZeroizedFloats vectors;
  vectors.resize(n * dim);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) {
    std::copy_n(c.vectors.data() + static_cast<size_t>(order[i]) * dim, dim, vectors.data() + i * dim);
    ids[i] = c.row_ids[order[i]];
  }
  for (auto& column : c.attributes) {
    std::vector<uint32_t> sorted(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = column[order[i]];
    column = std::move(sorted);
  }
  c.vectors = std::move(vectors);  // the unsorted copy is wiped here
  c.row_ids = std::move(ids);
}

Result<void, AnnBuildError> build_columns_impl(AnnBuildColumns& c, size_t attribute_count, uint8_t metric,
                                               uint16_t dim, ThreadPool* pool, const CancelFlag* cancel,
                                               orvex::OrvexIndex& index_out, std::vector<uint64_t>& ids_out,
                                               uint64_t& max_out) {
  using K = AnnBuildError::Kind;
  if (c.first_wrong_width) {
    AnnBuildError e{K::VectorDimMismatch};
    e.expected = dim;
    e.got = c.first_wrong_width->second;
    e.row_id = c.first_wrong_width->first;
    return fail(std::move(e));
  }
  const size_t n = c.row_ids.size();
  if (n == 0) return fail(AnnBuildError{K::NoRows});
  if (c.vectors.size() != n * dim) {
    AnnBuildError e{K::VectorDimMismatch};
    e.expected = dim;
    e.got = c.vectors.size() / n;
    e.row_id = c.row_ids[0];
    return fail(std::move(e));
  }
  if (attribute_count == 0) {
    c.attributes.assign(1, std::vector<uint32_t>(n, 0));
  } else {
    for (size_t a = 0; a < attribute_count; ++a) {
      if (a >= c.attributes.size() || c.attributes[a].size() != n) {
        AnnBuildError e{K::AttributeArityMismatch};
        e.expected = attribute_count;
        e.got = std::min(a, c.attributes.size());
        e.row_id = c.row_ids[0];
        return fail(std::move(e));
      }
    }
  }
  if (!std::is_sorted(c.row_ids.begin(), c.row_ids.end())) sort_columns(c, dim);
  for (size_t i = 1; i < n; ++i) {
    if (c.row_ids[i] == c.row_ids[i - 1]) {
      AnnBuildError e{K::DuplicateRowId};
      e.row_id = c.row_ids[i];
      return fail(std::move(e));
    }
  }
  return index_sorted(std::move(c.vectors), c.row_ids, std::move(c.attributes), metric, dim, pool, cancel, index_out,
                      ids_out, max_out);
}

}  // namespace

Result<AnnIndex, AnnBuildError> AnnIndex::build(std::vector<AnnBuildRow> rows, size_t attribute_count, uint8_t metric,
                                                uint16_t dim, ThreadPool* pool, const CancelFlag* cancel) {
  AnnIndex out;
  try {
    DZ_CHECK(build_impl(rows, attribute_count, metric, dim, pool, cancel, out.index_, out.external_row_ids_,
                        out.max_row_id_));
  } catch (const std::bad_alloc&) {
    // Every vector buffer wipes itself while the stack unwinds.
    return fail(AnnBuildError{AnnBuildError::Kind::OutOfMemory});
  }
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

Result<AnnIndex, AnnBuildError> AnnIndex::build(AnnBuildColumns columns, size_t attribute_count, uint8_t metric,
                                                uint16_t dim, ThreadPool* pool, const CancelFlag* cancel) {
  AnnIndex out;
  try {
    DZ_CHECK(build_columns_impl(columns, attribute_count, metric, dim, pool, cancel, out.index_, out.external_row_ids_,
                                out.max_row_id_));
  } catch (const std::bad_alloc&) {
    return fail(AnnBuildError{AnnBuildError::Kind::OutOfMemory});
  }
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

AnnRankedSearchResult search_ranked(const AnnIndex& ann, std::span<const float> query, size_t k, size_t width,
                                    std::span<const FilterTerm> filter, AnnRoute* route) {
  const OrvexIndex& index = ann.index();
  const uint16_t dim = ann.dim();
  const PointStore& store = index.store;
  if (query.size() != dim) {
    return fail(OrvexError::invalid_input("query dimension " + std::to_string(query.size()) +
                                          " does not match index dimension " + std::to_string(dim)));
  }
  DZ_CHECK(validate_vector_values(query, dim, "query"));
  const size_t a_count = store.attribute_count();
  for (const auto& t : filter) {
    if (t.attribute >= a_count) {
      return fail(OrvexError::invalid_input("attribute index " + std::to_string(t.attribute) +
                                            " is out of range for " + std::to_string(a_count) + " attributes"));
    }
  }
  std::vector<uint64_t> cells = cells_matching_filter(index.partition, filter);
  uint64_t m = 0;
  for (uint64_t c : cells) {
    if (__builtin_add_overflow(m, index.partition.cells[c].members.size(), &m)) {
      return fail(OrvexError::overflow("matching point count exceeds addressable memory"));
    }
  }
  const AnnBuildParams& params = index.params;
  enum class Selectivity { Broad, Intermediate, Narrow, InnerProduct };
  const float s = static_cast<float>(m) / static_cast<float>(store.count());
  Selectivity cls = params.metric == kMetricInnerProduct ? Selectivity::InnerProduct
                    : s >= params.sigma_high             ? Selectivity::Broad
                    : s > params.sigma_low               ? Selectivity::Intermediate
                                                         : Selectivity::Narrow;
  const uint64_t kk = std::min<uint64_t>(m, k);
  if (route != nullptr) *route = AnnRoute::Exact;
  if (kk == 0) return AnnRankedHits(RankedHits(), ann.external_row_ids(), ann.metric());

  std::vector<float> normalized;
  if (params.metric == kMetricCosine) {
    normalized.assign(query.begin(), query.end());
    normalize_rows(normalized, normalized.size());
    query = normalized;
  }
  const size_t w = std::max(width, k);
  RankedHits found;
  if (cls == Selectivity::Narrow || cls == Selectivity::InnerProduct) {
    found = exact_search_ranked(index, query, cells, k);
  } else {
    const bool several_not_all = cells.size() >= 2 && cells.size() < index.partition.cells.size();
    if (m <= params.exact_threshold ||
        (several_not_all && params.multi_cell_limit != 0 && m <= params.multi_cell_limit)) {
      found = DZ_TRY(binary_code_search_ranked(index, query, cells, m, k, w));
      if (route != nullptr) *route = AnnRoute::BinaryCode;
    } else {
      found = RankedHits(graph_search(index, query, cells, k, w));
      if (route != nullptr) *route = AnnRoute::Graph;
    }
    if (found.size() < kk) {
      found = exact_search_ranked(index, query, cells, k);
      if (route != nullptr) *route = AnnRoute::GraphFallbackExact;
    }
  }
  if (!normalized.empty()) secure_zero(normalized.data(), normalized.size() * sizeof(float));
  return AnnRankedHits(std::move(found), ann.external_row_ids(), ann.metric());
}

AnnSearchResult AnnIndex::search(std::span<const float> query, size_t k, size_t width,
                                 std::span<const FilterTerm> filter, AnnRoute* route) const {
  AnnRankedHits hits = DZ_TRY(search_ranked(*this, query, k, width, filter, route));
  return std::move(hits).all();
}

AscendingRowIdPositions::AscendingRowIdPositions(std::span<const uint64_t> row_ids) {
  sorted_.reserve(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) sorted_.emplace_back(row_ids[i], static_cast<uint32_t>(i));
  // An index holds its points in cell order, not in row-id order.
  std::sort(sorted_.begin(), sorted_.end());
}

std::optional<uint32_t> AscendingRowIdPositions::next(uint64_t row_id) {
  while (at_ < sorted_.size() && sorted_[at_].first < row_id) ++at_;
  if (at_ == sorted_.size() || sorted_[at_].first != row_id) return std::nullopt;
  // The last of equal ids, as a map filled in sequence order keeps it.
  while (at_ + 1 < sorted_.size() && sorted_[at_ + 1].first == row_id) ++at_;
  return sorted_[at_].second;
}

}  // namespace dz::vector
