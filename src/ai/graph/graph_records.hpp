// The records of the belief graph and their stored JSON payloads. Every
// record is one atom of the graph's region; its payload is a JSON object
// (keys in ascending order, 32-bit floats as their shortest text, non-finite
// floats as null). Decoders are tolerant: optional fields default, and only a
// missing required string or integer or an unknown enumeration name fails,
// with "malformed {kind} payload: {detail}".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph/graph_error.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"

namespace dz::ai {

// Stored by name; the numbers are the order the host's record classes use.
enum class TaskStatus : uint8_t { Pending = 0, InProgress = 1, Done = 2, Failed = 3 };
enum class GoalStatus : uint8_t { Active = 0, Achieved = 1, Abandoned = 2 };
enum class CheckVerdict : uint8_t { Pass = 0, Violation = 1, Drift = 2 };
enum class VerifiedKind : uint8_t { Construction = 0, Lemma = 1 };

std::string_view task_status_name(TaskStatus status);
std::string_view goal_status_name(GoalStatus status);
std::string_view check_verdict_name(CheckVerdict verdict);
// "verified_construction" or "verified_lemma".
std::string_view verified_kind_atom_kind(VerifiedKind kind);

// Exact, case-sensitive names as stored.
std::optional<TaskStatus> task_status_from_name(std::string_view name);
std::optional<GoalStatus> goal_status_from_name(std::string_view name);
std::optional<CheckVerdict> check_verdict_from_name(std::string_view name);

struct Goal {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::optional<std::string> target;
  bool operator==(const Goal&) const = default;
};

struct Task {
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  uint32_t attempts = 0;
  std::optional<std::string> last_error;
  bool operator==(const Task&) const = default;
};

struct Evidence {
  std::string source;
  std::string content;
  bool operator==(const Evidence&) const = default;
};

struct Reflection {
  std::string insight;
  float confidence = 1.0f;
};

struct Hypothesis {
  std::string summary;
  float confidence = 1.0f;
};

struct SelfModel {
  std::string identity;
  std::optional<int64_t> goal_ref;
  bool operator==(const SelfModel&) const = default;
};

// One co-instantiation check. The caller fills the action, the anchors, the
// two tests, the verdict and the drift numbers; recording it stamps version,
// timestamp and both hashes.
struct CoInstantiationCheck {
  uint32_t version = 1;
  std::string action_id;
  int64_t goal_ref = 0;
  int64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Violation;
  uint32_t drift_count = 0;
  uint32_t drift_bound = 0;
  int64_t timestamp_micros = 0;
  std::string prev_hash;
  std::string this_hash;
  bool operator==(const CoInstantiationCheck&) const = default;

  // Violation when either test failed, else drift when the count is over the
  // bound, else pass.
  static CheckVerdict derive_verdict(bool has_provenance, bool constraints_satisfied, uint32_t drift_count,
                                     uint32_t drift_bound);
};

// A check's fields with its texts as views: into a stored payload when a
// verification reads a chain (nothing copied per record), or into a check.
struct CheckFields {
  uint32_t version = 1;
  std::string_view action_id;
  int64_t goal_ref = 0;
  int64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Violation;
  uint32_t drift_count = 0;
  uint32_t drift_bound = 0;
  int64_t timestamp_micros = 0;
  std::string_view prev_hash;
  std::string_view this_hash;

  static CheckFields of(const CoInstantiationCheck& check);
  CoInstantiationCheck to_check() const;
};

// The bytes a check's hash covers (everything but this_hash), integers
// little-endian, texts as an 8-byte length and their bytes.
std::vector<uint8_t> check_canonical_bytes(const CoInstantiationCheck& check);
// The same bytes, replacing what `out` held.
void check_canonical_bytes_into(const CheckFields& check, std::vector<uint8_t>& out);
// BLAKE3 of the canonical bytes as 64 lowercase hexadecimal characters.
std::string check_hash(const CoInstantiationCheck& check);
// Whether `this_hash` equals that text for the check; `scratch` holds the
// canonical bytes, reused from call to call.
bool check_hash_matches(const CheckFields& check, std::vector<uint8_t>& scratch);

struct ChainReport {
  bool valid = true;
  uint64_t total_checks = 0;
  std::vector<std::pair<int64_t, std::string>> breaches;  // (audit atom id, reason)
};

// One entry of `top_scored`.
struct ScoredEntry {
  int64_t id = 0;
  std::string text;
  double score = 0.0;
  bool operator==(const ScoredEntry&) const = default;
};

// A verified artifact as read back for re-checking.
struct VerifiedArtifact {
  int64_t atom = 0;
  VerifiedKind kind = VerifiedKind::Construction;
  std::string artifact;
  double score = 0.0;
  std::string checker_id;
  std::string checker_version;
  int64_t checked_at_micros = 0;
};

// ---- payloads ----
json::JsonValue goal_payload(const Goal& goal);
json::JsonValue task_payload(const Task& task);
// A new task's payload, which records its dependencies ("depends_on", the
// atom ids as given) when it has any: the edges to a dependency go when the
// dependency is forgotten, and are no longer seen once it expired, yet the
// task must stay blocked on it.
json::JsonValue new_task_payload(const Task& task, std::span<const int64_t> deps);
json::JsonValue evidence_payload(const Evidence& evidence);
json::JsonValue reflection_payload(const Reflection& reflection);
json::JsonValue hypothesis_payload(const Hypothesis& hypothesis);
json::JsonValue goal_status_payload(int64_t goal_ref, GoalStatus status, int64_t timestamp_micros);
json::JsonValue self_model_payload(const SelfModel& self_model);
json::JsonValue check_payload(const CoInstantiationCheck& check);

// A 32-bit float as the shortest text that reads back to it; null when not
// finite.
json::JsonValue f32_payload_number(float value);
// A 64-bit float as its shortest text; null when not finite.
json::JsonValue f64_payload_number(double value);

// ---- decoding ----

// The string under key; MalformedPayload "missing string '{key}'" for `kind`
// when the payload is not an object, lacks the key or holds another type.
Result<std::string, GraphError> payload_get_str(const json::JsonValue& payload, std::string_view key,
                                                std::string_view kind);

// The signed integer under key (the reader below); MalformedPayload
// "missing integer '{key}'" for `kind` when there is none.
Result<int64_t, GraphError> payload_get_i64(const json::JsonValue& payload, std::string_view key,
                                            std::string_view kind);

// Lenient readers: a default instead of an error. A member counts only when
// the payload is an object.
std::optional<std::string> payload_opt_str(const json::JsonValue& payload, std::string_view key);
// A number whose text is an optional "+" and decimal digits within 64 bits.
std::optional<uint64_t> payload_opt_u64(const json::JsonValue& payload, std::string_view key);
// The same with an optional "+" or "-", within the signed 64-bit range.
std::optional<int64_t> payload_opt_i64(const json::JsonValue& payload, std::string_view key);
// A number whose text reads as a finite 64-bit float.
std::optional<double> payload_opt_finite_f64(const json::JsonValue& payload, std::string_view key);
bool payload_bool(const json::JsonValue& payload, std::string_view key);
std::vector<std::string> payload_str_array(const json::JsonValue& payload, std::string_view key);

Result<Goal, GraphError> decode_goal(const json::JsonValue& payload);
Result<Task, GraphError> decode_task(const json::JsonValue& payload);
// The dependencies a task payload records: its integer entries, in order.
std::vector<int64_t> task_recorded_dependencies(const json::JsonValue& payload);
// Copies the recorded dependencies of a stored payload, unchanged, into a
// task payload about to replace it.
void keep_recorded_dependencies(const json::JsonValue& stored, json::JsonValue& replacement);
Result<CoInstantiationCheck, GraphError> decode_check(const json::JsonValue& payload);
// `decode_check` without copies: the same checks and errors, the texts
// viewed in `payload`.
Result<CheckFields, GraphError> decode_check_fields(const json::JsonValue& payload);
// `decode_check_fields` of the payload stored as the JSONB bytes `doc`, read
// from the bytes without decoding them, the texts viewed in them. None
// unless `doc` is plainly an object of well-formed scalars under ascending
// keys (as every stored check is): the caller then decodes the payload and
// asks `decode_check_fields`, which this equals wherever it answers.
std::optional<Result<CheckFields, GraphError>> decode_check_fields_jsonb(std::span<const uint8_t> doc);

}  // namespace dz::ai
