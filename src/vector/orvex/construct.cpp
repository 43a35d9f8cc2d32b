#include "vector/orvex/construct.hpp"

#include "base/cancel_flag.hpp"
#include "base/large_pages.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::orvex {

namespace {

bool attributes_vary(const AttributeColumns& columns, size_t n) {
  if (n < 2) return false;
  for (const auto& col : columns) {
    for (size_t i = 1; i < n; ++i) {
      if (col[i] != col[0]) return true;
    }
  }
  return false;
}

}  // namespace

OrvexResult<OrvexIndex> OrvexIndex::build(PointStore input, const AnnBuildParams& params, ThreadPool* pool_arg,
                                          const CancelFlag* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  ThreadPool& pool = pool_arg != nullptr ? *pool_arg : ThreadPool::global();
  const size_t n = input.count();
  const size_t dim = input.dim();
  const bool vary = attributes_vary(input.attributes(), n);
  if (n == 0) return fail(OrvexError::invalid_input("cannot build index from empty point store"));
  DZ_CHECK(validate_build_params(params));
  const uint64_t a_count = input.attribute_count();
  if (params.m_greedy != 0 && params.metric != kMetricInnerProduct && n > params.exact_threshold && vary &&
      params.sigma_high > params.sigma_low && covering_bound_exceeded(a_count, params.covering_strength)) {
    return fail(covering_bound_error(a_count, params.covering_strength));
  }

  ZeroizedFloats in_vectors = input.take_vectors();
  AttributeColumns in_columns = input.take_attributes();
  if (params.metric == kMetricCosine) normalize_rows(in_vectors.span(), dim);

  OrvexIndex idx;
  idx.params = params;
  idx.partition = Partition::build(in_columns, n);
  auto& cells = idx.partition.cells;

  // Internal order: the cells' members concatenated in cell order.
  idx.original_ids.reserve(n);
  for (const auto& cell : cells) idx.original_ids.insert(idx.original_ids.end(), cell.members.begin(), cell.members.end());
  // Construction reads these vectors at random, and so does reranking. In
  // the input's order already (one cell, say), they are kept where they are.
  bool in_order = true;
  for (size_t i = 0; i < n && in_order; ++i) in_order = idx.original_ids[i] == i;
  ZeroizedFloats vectors;
  AttributeColumns columns;
  if (in_order) {
    vectors = std::move(in_vectors);
    columns = std::move(in_columns);
  } else {
    vectors.reserve(n * dim);
    vectors.resize(n * dim);
    for (size_t i = 0; i < n; ++i) {
      const float* src = in_vectors.data() + static_cast<size_t>(idx.original_ids[i]) * dim;
      std::copy(src, src + dim, vectors.data() + i * dim);
    }
    columns.assign(in_columns.size(), std::vector<uint32_t>(n));
    for (size_t a = 0; a < in_columns.size(); ++a) {
      for (size_t i = 0; i < n; ++i) columns[a][i] = in_columns[a][idx.original_ids[i]];
    }
  }
  advise_large_pages(vectors.data(), n * dim * sizeof(float));
  uint32_t next = 0;
  for (auto& cell : cells) {
    for (auto& m : cell.members) m = next++;
  }
  // The input store's values were screened when it was made; normalizing
  // and reordering keep them within bounds.
  idx.store = DZ_TRY(PointStore::create_screened(std::move(vectors), dim, std::move(columns)));
  in_vectors.wipe();
  AttributeColumns().swap(in_columns);

  idx.cosine_norms = DZ_TRY(cosine_norm_cache(idx.store, params.metric));
  if (wants_sq8(params, n)) {
    idx.sq8 = Sq8Codes::train(idx.store);
  } else {
    idx.sq8 = DZ_TRY(Sq8Codes::empty(dim));
  }
  if (params.metric != kMetricInnerProduct && params.binary_rerank_factor != 0) {
    idx.binary = DZ_TRY(BinaryCodes::encode(idx.store.vectors().span(), dim, &pool));
  } else {
    if (dim == 0) return fail(OrvexError::invalid_input("binary-code dimension must be greater than zero"));
    idx.binary = DZ_TRY(BinaryCodes::empty(dim));
  }
  idx.point_cell.assign(n, 0);
  for (size_t c = 0; c < cells.size(); ++c) {
    for (uint32_t p : cells[c].members) idx.point_cell[p] = static_cast<uint32_t>(c);
  }

  GraphBuilder builder = DZ_TRY(GraphBuilder::create(n));
  if (!is_scan_only(params, n)) {
    if (cancelled()) return fail(OrvexError::interrupted());
    DZ_CHECK(add_local_graphs(cells, idx.store, params, builder, pool, cancel));
    idx.medoids = cell_medoids(idx.store, cells, params.metric);
  } else {
    idx.medoids = scan_only_medoids(cells);
  }
  const bool global = wants_global_graph(params, n, cells.size());
  if (cancelled()) return fail(OrvexError::interrupted());
  if (global) {
    {
      CsrGraph snapshot = DZ_TRY(builder.snapshot());
      DZ_CHECK(build_cross_cell_links(idx.store, idx.partition, idx.medoids, snapshot, idx.sq8, idx.point_cell, params,
                                      builder, pool));
    }
    add_random_overlay(n, params.m_random, params.seed, builder);
    DZ_CHECK(link_medoid_chain(idx.medoids, builder));
  }
  idx.graph = DZ_TRY(std::move(builder).into_csr());
  idx.global_medoid = global ? compute_global_medoid(idx.store, params.metric) : 0;
  // A graph is built to be walked: its walk records are made now rather
  // than by the first search.
  if (idx.graph.edge_count() != 0) (void)idx.walk_records.get(idx.graph, idx.sq8);
  return idx;
}

}  // namespace dz::orvex
