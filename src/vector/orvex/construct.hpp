// The complete library index and its construction from a point store.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/orvex/binary.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/params.hpp"
#include "vector/orvex/partition.hpp"
#include "vector/orvex/point.hpp"
#include "vector/orvex/quantize.hpp"

namespace dz {
class CancelFlag;
class ThreadPool;
}

namespace dz::orvex {

struct OrvexIndex {
  PointStore store;  // internal order: cells by tuple, then input position
  Partition partition;
  CsrGraph graph;
  std::vector<uint32_t> medoids;      // one per cell
  std::vector<uint32_t> point_cell;   // cell of each point
  std::vector<uint32_t> original_ids; // input position of each internal point
  Sq8Codes sq8;
  BinaryCodes binary;
  Zeroizing<double> cosine_norms;     // metric 2 only
  AnnBuildParams params;
  uint32_t global_medoid = 0;
  LazyNodeRecords walk_records;  // codes and rows side by side, for the graph walk

  // Consumes the store. The result is the same for any pool size; `pool`
  // defaults to the process-wide pool. Interrupted once `cancel` is set
  // (looked at between the stages and within the cell graphs' passes).
  static OrvexResult<OrvexIndex> build(PointStore store, const AnnBuildParams& params, ThreadPool* pool = nullptr,
                                       const CancelFlag* cancel = nullptr);

  uint8_t metric() const { return params.metric; }
};

}  // namespace dz::orvex
