// A run's hold on its region: one agent run or discovery search at a time
// per region of a database. A run checks that its region holds no earlier
// run's plan, asks the planner, then writes its plan; two runs interleaving
// there would both write a first self-model and work each other's tasks.
// The claim is taken before the run reads anything and given back when the
// run ends, and a second run is refused at once instead of waiting behind a
// run of unknown length. The database file is locked to one process, so a
// claim kept in this process covers every run that can reach the region.
#pragma once

#include <string>

#include "ai/agent/ai_error.hpp"
#include "ai/graph/belief_graph.hpp"
#include "base/result.hpp"

namespace dz::ai {

class RegionClaim {
 public:
  // The claim of the graph's region (its name as the engine normalises it),
  // or the error "region '{}' is in use by another agent run; wait for it to
  // end or use another region" while another run holds it.
  static Result<RegionClaim, AiError> take(const BeliefGraph& graph);

  RegionClaim(RegionClaim&& other) noexcept;
  RegionClaim& operator=(RegionClaim&&) = delete;
  RegionClaim(const RegionClaim&) = delete;
  RegionClaim& operator=(const RegionClaim&) = delete;
  ~RegionClaim();

 private:
  RegionClaim(const void* database, std::string region) : database_(database), region_(std::move(region)) {}

  const void* database_ = nullptr;  // null once moved from
  std::string region_;
};

}  // namespace dz::ai
