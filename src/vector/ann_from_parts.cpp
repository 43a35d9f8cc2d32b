// Assembling an AnnIndex from a decoded segment. The parts are accepted only
// if they are exactly what construction under the default parameters would
// have produced for the same points; anything else is refused and the caller
// rebuilds from its rows.
#include <algorithm>

#include "vector/ann.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/segment.hpp"

namespace dz::vector {

using namespace orvex;
using SF = AnnSegmentFailure;

namespace {

SF bad(std::string msg) { return SF::orvex(OrvexError::invalid_format(std::move(msg))); }

template <class T>
Result<T, SF> lift(OrvexResult<T> r) {
  if (!r) return fail(SF::orvex(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

Result<AnnIndex, AnnSegmentFailure> AnnIndex::from_parts(AnnIndexParts parts, ZeroizedFloats vectors,
                                                        SegmentBody body) {
  using std::to_string;
  parts.vectors.wipe();
  PointStore store = DZ_TRY(lift(body == SegmentBody::Authenticated
                                     ? PointStore::create_screened(std::move(vectors), parts.dim,
                                                                   std::move(parts.attributes))
                                     : PointStore::create(std::move(vectors), parts.dim, std::move(parts.attributes))));
  AnnBuildParams params = AnnBuildParams::defaults(parts.metric);
  DZ_CHECK(lift(validate_build_params(params)));
  const size_t n = store.count();
  const size_t dim = store.dim();
  const Partition& part = parts.partition;
  if (n == 0) return fail(bad("a ORVEX index cannot contain zero points"));
  if (part.attribute_count != store.attribute_count()) {
    return fail(bad("partition attribute count " + to_string(part.attribute_count) +
                    " does not match point-store attribute count " + to_string(store.attribute_count())));
  }
  if (part.cells.empty()) return fail(bad("a nonempty ORVEX index must contain at least one partition cell"));
  if (parts.graph.node_count != n) {
    return fail(bad("graph node count " + to_string(parts.graph.node_count) + " must equal point count " + to_string(n)));
  }
  const bool scan_only = is_scan_only(params, n);
  const size_t expected_codes = scan_only ? 0 : n;
  const size_t sq8_points = parts.sq8.codes.size() / parts.sq8.dim;
  if (parts.sq8.dim != dim || sq8_points != expected_codes) {
    return fail(bad("SQ8 shape (" + to_string(sq8_points) + ", " + to_string(parts.sq8.dim) + ") must have dimension " +
                    to_string(dim) + " and " + to_string(expected_codes) + " point codes for this configuration"));
  }
  if (parts.binary.dim() != dim) {
    return fail(bad("binary-code dimension " + to_string(parts.binary.dim()) + " must equal point-store dimension " +
                    to_string(dim)));
  }
  if (parts.binary.words.size() >= parts.binary.code_words) {
    return fail(bad("binary-code point count " + to_string(parts.binary.words.size() / parts.binary.code_words) +
                    " must equal 0 for this configuration"));
  }
  Zeroizing<double> norms = DZ_TRY(lift(cosine_norm_cache(store, params.metric)));
  // An authenticated body's codes are the ones the encoder wrote beside
  // these very vectors: training them again (a pass over every point) could
  // only find them equal.
  if (body != SegmentBody::Authenticated) {
    Sq8Codes reference = scan_only ? DZ_TRY(lift(Sq8Codes::empty(dim))) : Sq8Codes::train(store);
    if (!reference.same_as(parts.sq8)) return fail(bad("SQ8 codes or metadata do not match the persisted point store"));
  }
  {
    BinaryCodes reference = DZ_TRY(lift(BinaryCodes::empty(dim)));
    if (!reference.same_as(parts.binary)) {
      return fail(bad("binary codes or transform metadata do not match the persisted point store"));
    }
  }
  if (parts.medoids.size() != part.cells.size()) {
    return fail(bad("medoid count " + to_string(parts.medoids.size()) + " must equal partition cell count " +
                    to_string(part.cells.size())));
  }
  if (parts.global_medoid >= n) {
    return fail(bad("global medoid " + to_string(parts.global_medoid) + " is out of range for " + to_string(n) +
                    " points"));
  }
  if (parts.point_cell.size() != n || parts.original_ids.size() != n) {
    return fail(bad("point-cell/original-id lengths (" + to_string(parts.point_cell.size()) + "/" +
                    to_string(parts.original_ids.size()) + ") must both equal point count " + to_string(n)));
  }
  {
    std::vector<uint8_t> seen(n, 0);
    for (size_t k = 0; k < n; ++k) {
      uint32_t v = parts.original_ids[k];
      if (v >= n || seen[v]) {
        return fail(bad("original_ids must be a permutation of 0.." + to_string(n) + "; invalid value " + to_string(v) +
                        " at internal point " + to_string(k)));
      }
      seen[v] = 1;
    }
  }
  for (size_t c = 0; c < part.cells.size(); ++c) {
    const auto& cell = part.cells[c];
    const uint32_t m = parts.medoids[c];
    if (!std::binary_search(cell.members.begin(), cell.members.end(), m)) {
      return fail(bad("medoid " + to_string(m) + " does not belong to partition cell " + to_string(c)));
    }
    if (scan_only && m != cell.members.front()) {
      return fail(bad("scan-only medoid for partition cell " + to_string(c) + " must be its deterministic first point " +
                      to_string(cell.members.front())));
    }
    for (uint32_t p : cell.members) {
      if (parts.point_cell[p] != c) {
        return fail(bad("point_cell maps point " + to_string(p) + " to cell " + to_string(parts.point_cell[p]) +
                        ", expected " + to_string(c)));
      }
      for (size_t a = 0; a < cell.key.size(); ++a) {
        if (attribute_value(store.attributes(), a, p) != cell.key[a]) {
          return fail(bad("point " + to_string(p) + " attribute " + to_string(a) + " does not match partition cell " +
                          to_string(c)));
        }
      }
    }
  }
  if (parts.global_medoid != 0) {
    return fail(bad("an index without global graph traversal must use deterministic global_medoid 0"));
  }
  DZ_CHECK(lift(validate_graph_rows(parts.graph)));
  DZ_CHECK(lift(validate_local_graphs(parts.graph, part.cells, parts.medoids, !scan_only)));
  if (!scan_only) {
    DZ_CHECK(lift(validate_local_only_edges(parts.graph, parts.point_cell)));
  } else if (parts.graph.edge_count() != 0) {
    return fail(bad("an exact/scan-only index must not persist unused graph edges"));
  }

  AnnIndex out;
  OrvexIndex& o = out.index_;
  o.store = std::move(store);
  o.partition = std::move(parts.partition);
  o.graph = std::move(parts.graph);
  o.medoids = std::move(parts.medoids);
  o.point_cell = std::move(parts.point_cell);
  o.original_ids = std::move(parts.original_ids);
  o.sq8 = std::move(parts.sq8);
  o.binary = std::move(parts.binary);
  o.cosine_norms = std::move(norms);
  o.params = params;
  o.global_medoid = parts.global_medoid;
  // The graph walk's side-by-side records are made here, as construction
  // makes them, so that a loaded index's first search does not pay for them.
  if (o.graph.edge_count() != 0) (void)o.walk_records.get(o.graph, o.sq8);
  out.external_row_ids_ = std::move(parts.external_row_ids);
  out.max_row_id_ = parts.max_row_id;
  out.dim_ = parts.dim;
  out.metric_ = parts.metric;
  return out;
}

Result<AnnIndex, AnnSegmentFailure> AnnIndex::from_parts_with_vectors(AnnIndexParts parts, ZeroizedFloats vectors,
                                                                      size_t count) {
  using SE = AnnSegmentError;
  if (count != parts.point_count) {
    return fail(SF::of({SE::Kind::RehydrationFilled, {}, "", count, parts.point_count}));
  }
  const uint64_t want = static_cast<uint64_t>(count) * parts.dim;
  if (vectors.size() != want) return fail(SF::of({SE::Kind::RehydratedLength, {}, "", vectors.size(), want}));
  // A zero dimension cannot be normalised; PointStore::create refuses it next.
  if (parts.metric == kMetricCosine) normalize_rows(vectors.span(), parts.dim);
  return from_parts(std::move(parts), std::move(vectors));
}

}  // namespace dz::vector
