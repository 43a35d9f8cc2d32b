// The error of the belief graph. Tags 0 to 16 are the memory engine's own
// errors carried whole under their own tag (so a host maps them by the memory
// rule); tags 17 to 30 are the graph's, each with a fixed one-line text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mem/error/memory_error.hpp"

namespace dz::ai {

enum class GraphErrorKind : uint16_t {
  MemoryFailure = 0,  // tags 0..16: the carried memory error's tag
  MalformedPayload = 17,
  TaskNotFound = 18,
  TooManyAtoms = 19,
  SelfModelExists = 20,
  NoSelfModel = 21,
  SelfModelNotFound = 22,
  GoalNotFound = 23,
  GoalMutable = 24,
  SelfModelMutable = 25,
  SelfModelChainCorrupt = 26,
  SelfModelSuperseded = 27,
  EvictionRefused = 28,
  NoTraces = 29,
  CandidateNotFound = 30,
};

class GraphError {
 public:
  using Kind = GraphErrorKind;

  // Memory failures convert implicitly, so DZ_TRY passes them through.
  GraphError(mem::MemoryError error);  // NOLINT: implicit on purpose

  // "malformed {record_kind} payload: {detail}"
  static GraphError malformed_payload(std::string record_kind, std::string detail);
  static GraphError task_not_found(int64_t id) { return with_id(Kind::TaskNotFound, id); }
  // "belief graph exceeds {limit} {record_kind} atoms"
  static GraphError too_many_atoms(std::string record_kind, uint64_t limit);
  static GraphError self_model_exists() { return GraphError(Kind::SelfModelExists); }
  static GraphError no_self_model() { return GraphError(Kind::NoSelfModel); }
  static GraphError self_model_not_found(int64_t id) { return with_id(Kind::SelfModelNotFound, id); }
  static GraphError goal_not_found(int64_t id) { return with_id(Kind::GoalNotFound, id); }
  static GraphError goal_mutable(int64_t id) { return with_id(Kind::GoalMutable, id); }
  static GraphError self_model_mutable(int64_t id) { return with_id(Kind::SelfModelMutable, id); }
  static GraphError self_model_chain_corrupt() { return GraphError(Kind::SelfModelChainCorrupt); }
  static GraphError self_model_superseded(int64_t id) { return with_id(Kind::SelfModelSuperseded, id); }
  static GraphError eviction_refused() { return GraphError(Kind::EvictionRefused); }
  static GraphError no_traces() { return GraphError(Kind::NoTraces); }
  static GraphError candidate_not_found(int64_t id) { return with_id(Kind::CandidateNotFound, id); }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The memory error's tag for a memory failure, else the graph's own.
  uint16_t tag() const { return memory_ ? memory_->tag() : static_cast<uint16_t>(kind_); }
  const mem::MemoryError* memory_error() const { return memory_ ? &*memory_ : nullptr; }
  int64_t atom_id() const { return atom_id_; }
  uint64_t limit() const { return limit_; }
  const std::string& record_kind() const { return record_kind_; }
  const std::string& detail() const { return detail_; }

  std::string display() const;

 private:
  explicit GraphError(Kind kind) : kind_(kind) {}
  static GraphError with_id(Kind kind, int64_t id) {
    GraphError e(kind);
    e.atom_id_ = id;
    return e;
  }

  Kind kind_;
  std::optional<mem::MemoryError> memory_;
  std::string record_kind_;
  std::string detail_;
  int64_t atom_id_ = 0;
  uint64_t limit_ = 0;
};

}  // namespace dz::ai
