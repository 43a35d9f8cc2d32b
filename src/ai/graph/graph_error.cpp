#include "ai/graph/graph_error.hpp"

#include <fmt/format.h>

namespace dz::ai {

GraphError::GraphError(mem::MemoryError error) : kind_(Kind::MemoryFailure), memory_(std::move(error)) {}

GraphError GraphError::malformed_payload(std::string record_kind, std::string detail) {
  GraphError e(Kind::MalformedPayload);
  e.record_kind_ = std::move(record_kind);
  e.detail_ = std::move(detail);
  return e;
}

GraphError GraphError::too_many_atoms(std::string record_kind, uint64_t limit) {
  GraphError e(Kind::TooManyAtoms);
  e.record_kind_ = std::move(record_kind);
  e.limit_ = limit;
  return e;
}

std::string GraphError::display() const {
  switch (kind_) {
    case Kind::MemoryFailure: return memory_->display();
    case Kind::MalformedPayload: return fmt::format("malformed {} payload: {}", record_kind_, detail_);
    case Kind::TaskNotFound: return fmt::format("task {} not found", atom_id_);
    case Kind::TooManyAtoms: return fmt::format("belief graph exceeds {} {} atoms", limit_, record_kind_);
    case Kind::SelfModelExists:
      return "a self-model already exists; it is write-once (use supersede_self_model)";
    case Kind::NoSelfModel: return "no self-model exists to supersede; call set_self_model first";
    case Kind::SelfModelNotFound: return fmt::format("self-model {} not found", atom_id_);
    case Kind::GoalNotFound: return fmt::format("goal {} not found", atom_id_);
    case Kind::GoalMutable:
      return fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", atom_id_);
    case Kind::SelfModelMutable:
      return fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable", atom_id_);
    case Kind::SelfModelChainCorrupt: return "self-model version chain is not single-headed (corruption)";
    case Kind::SelfModelSuperseded: return fmt::format("self-model {} is already superseded; cannot branch", atom_id_);
    case Kind::EvictionRefused:
      return "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)";
    case Kind::NoTraces: return "no llm_trace atoms recorded to replay";
    case Kind::CandidateNotFound: return fmt::format("candidate atom {} not found", atom_id_);
  }
  return "unknown graph error";
}

}  // namespace dz::ai
