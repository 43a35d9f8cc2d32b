// The goal and outcome of a discovery search: round after round the proposal
// operator invents candidates, the verifier scores them, rejected ones are
// repaired a bounded number of times, and candidates that beat their cell's
// archived score and pass the cross-check are minted as verified artifacts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/termination.hpp"
#include "ai/graph/graph_records.hpp"
#include "json/json_value.hpp"

namespace dz::ai {

struct DiscoveryGoal {
  Goal goal;
  double baseline_score = 0.0;  // to beat in a cell without an archived score
  uint64_t archive_width = 16;  // best artifacts shown to the operator
  uint32_t max_idle_rounds = 5;
  uint32_t max_mints = 100;
  VerifiedKind kind = VerifiedKind::Construction;
};

struct DiscoveryReport {
  std::optional<int64_t> verified;  // the best minted artifact's atom
  std::vector<int64_t> minted;      // in minting order
  std::optional<std::string> sample_reject_reason;
  std::optional<json::JsonValue> best_artifact;
  double best_score = 0.0;
  double best_valid_score = 0.0;
  uint32_t proposals = 0;
  uint32_t checker_calls = 0;
  uint32_t valid_candidates = 0;
  uint32_t barren_rounds = 0;
  uint32_t cross_check_failures = 0;
  Termination terminated_by;
  bool chain_valid = false;
};

}  // namespace dz::ai
