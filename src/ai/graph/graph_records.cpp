#include "ai/graph/graph_records.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "json/json_number.hpp"
#include "llm/lib/canonical.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::ai {
namespace {

using json::JsonValue;

// The task payload member listing the dependencies the task was planned with.
constexpr std::string_view kRecordedDependencies = "depends_on";

constexpr std::array<std::string_view, 4> kTaskStatusNames = {"pending", "in_progress", "done", "failed"};
constexpr std::array<std::string_view, 3> kGoalStatusNames = {"active", "achieved", "abandoned"};
constexpr std::array<std::string_view, 3> kVerdictNames = {"pass", "violation", "drift"};

template <class E, size_t N>
std::optional<E> enum_from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

const JsonValue* member(const JsonValue& payload, std::string_view key) {
  return payload.is_object() ? payload.as_object().find(key) : nullptr;
}

// The members under `keys` (ascending), null where absent or when the
// payload is no object: one merge walk over the object's sorted members
// instead of a search per key.
template <size_t N>
std::array<const JsonValue*, N> members_of(const JsonValue& payload, const std::array<std::string_view, N>& keys) {
  std::array<const JsonValue*, N> out{};
  if (!payload.is_object()) return out;
  size_t k = 0;
  for (const auto& [name, value] : payload.as_object()) {
    while (k < N && keys[k] < name) ++k;
    if (k == N) break;
    if (keys[k] == name) out[k++] = &value;
  }
  return out;
}

Result<std::string, GraphError> required_str(const JsonValue* v, std::string_view key, std::string_view kind) {
  if (v == nullptr || !v->is_string()) {
    return fail(GraphError::malformed_payload(std::string(kind), fmt::format("missing string '{}'", key)));
  }
  return v->as_string();
}

Result<std::string_view, GraphError> required_str_view(const JsonValue* v, std::string_view key,
                                                      std::string_view kind) {
  if (v == nullptr || !v->is_string()) {
    return fail(GraphError::malformed_payload(std::string(kind), fmt::format("missing string '{}'", key)));
  }
  return std::string_view(v->as_string());
}

// The text of a string member; empty when absent or not a string.
std::string_view opt_str_view(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

std::optional<std::string> opt_str(const JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<uint64_t> u64_of_number_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return json::read_u64_text(text);
}

std::optional<uint64_t> opt_u64(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return u64_of_number_text(v->number_text());
}

std::optional<int64_t> opt_i64(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::read_i64_text(v->number_text());
}

bool true_bool(const JsonValue* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// The readers above for a scalar read from stored JSONB bytes: they answer
// as for the value it decodes to, whose number text is the integer's
// decimal digits or the real's shortest text.
using StoredScalar = sql::JsonbScalar;

int64_t stored_integer(const StoredScalar& v) { return static_cast<int64_t>(load_u64(v.payload.data())); }
std::string stored_real_text(const StoredScalar& v) {
  return sql::jsonb_real_text(std::bit_cast<double>(load_u64(v.payload.data())));
}

Result<std::string_view, GraphError> required_str_view(const StoredScalar* v, std::string_view key,
                                                      std::string_view kind) {
  if (v == nullptr || v->type != sql::kJsonbString) {
    return fail(GraphError::malformed_payload(std::string(kind), fmt::format("missing string '{}'", key)));
  }
  return sql::as_chars(v->payload);
}

std::string_view opt_str_view(const StoredScalar* v) {
  if (v == nullptr || v->type != sql::kJsonbString) return {};
  return sql::as_chars(v->payload);
}

std::optional<uint64_t> opt_u64(const StoredScalar* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == sql::kJsonbInteger) {
    // Its text is digits alone unless it is negative.
    const int64_t n = stored_integer(*v);
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  if (v->type != sql::kJsonbReal) return std::nullopt;
  return u64_of_number_text(stored_real_text(*v));
}

std::optional<int64_t> opt_i64(const StoredScalar* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type == sql::kJsonbInteger) return stored_integer(*v);
  if (v->type != sql::kJsonbReal) return std::nullopt;
  return json::read_i64_text(stored_real_text(*v));
}

// A decoded value or a stored scalar.
template <class Member>
Result<int64_t, GraphError> required_i64(const Member* v, std::string_view key, std::string_view kind) {
  auto n = opt_i64(v);
  if (!n) return fail(GraphError::malformed_payload(std::string(kind), fmt::format("missing integer '{}'", key)));
  return *n;
}

bool true_bool(const StoredScalar* v) { return v != nullptr && v->type == sql::kJsonbTrue; }

JsonValue string_or_null(const std::optional<std::string>& s) {
  return s ? JsonValue::string(*s) : JsonValue::null();
}

JsonValue strings(const std::vector<std::string>& items) {
  json::JsonArray out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(JsonValue::string(s));
  return JsonValue::array(std::move(out));
}

JsonValue object(std::vector<json::JsonMember> members) {
  return JsonValue::object(json::JsonObject::from_members(std::move(members)));
}

template <class T>
void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  store_le(out.data() + at, v);
}

void append_text(std::vector<uint8_t>& out, std::string_view text) {
  append_le<uint64_t>(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string_view task_status_name(TaskStatus status) { return kTaskStatusNames[static_cast<size_t>(status)]; }
std::string_view goal_status_name(GoalStatus status) { return kGoalStatusNames[static_cast<size_t>(status)]; }
std::string_view check_verdict_name(CheckVerdict verdict) { return kVerdictNames[static_cast<size_t>(verdict)]; }
std::string_view verified_kind_atom_kind(VerifiedKind kind) {
  return kind == VerifiedKind::Lemma ? "verified_lemma" : "verified_construction";
}

std::optional<TaskStatus> task_status_from_name(std::string_view name) {
  return enum_from_name<TaskStatus>(kTaskStatusNames, name);
}
std::optional<GoalStatus> goal_status_from_name(std::string_view name) {
  return enum_from_name<GoalStatus>(kGoalStatusNames, name);
}
std::optional<CheckVerdict> check_verdict_from_name(std::string_view name) {
  return enum_from_name<CheckVerdict>(kVerdictNames, name);
}

CheckVerdict CoInstantiationCheck::derive_verdict(bool has_provenance, bool constraints_satisfied,
                                                  uint32_t drift_count, uint32_t drift_bound) {
  if (!has_provenance || !constraints_satisfied) return CheckVerdict::Violation;
  if (drift_count > drift_bound) return CheckVerdict::Drift;
  return CheckVerdict::Pass;
}

CheckFields CheckFields::of(const CoInstantiationCheck& c) {
  return {c.version,     c.action_id,   c.goal_ref,         c.self_model_ref, c.has_provenance, c.constraints_satisfied,
          c.verdict,     c.drift_count, c.drift_bound,      c.timestamp_micros, c.prev_hash,   c.this_hash};
}

CoInstantiationCheck CheckFields::to_check() const {
  CoInstantiationCheck c;
  c.version = version;
  c.action_id = std::string(action_id);
  c.goal_ref = goal_ref;
  c.self_model_ref = self_model_ref;
  c.has_provenance = has_provenance;
  c.constraints_satisfied = constraints_satisfied;
  c.verdict = verdict;
  c.drift_count = drift_count;
  c.drift_bound = drift_bound;
  c.timestamp_micros = timestamp_micros;
  c.prev_hash = std::string(prev_hash);
  c.this_hash = std::string(this_hash);
  return c;
}

void check_canonical_bytes_into(const CheckFields& c, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(55 + c.action_id.size() + c.prev_hash.size());
  append_le<uint32_t>(out, c.version);
  append_text(out, c.action_id);
  append_le<int64_t>(out, c.goal_ref);
  append_le<int64_t>(out, c.self_model_ref);
  append_le<uint8_t>(out, c.has_provenance ? 1 : 0);
  append_le<uint8_t>(out, c.constraints_satisfied ? 1 : 0);
  append_le<uint8_t>(out, static_cast<uint8_t>(c.verdict));
  append_le<uint32_t>(out, c.drift_count);
  append_le<uint32_t>(out, c.drift_bound);
  append_le<int64_t>(out, c.timestamp_micros);
  append_text(out, c.prev_hash);
}

std::vector<uint8_t> check_canonical_bytes(const CoInstantiationCheck& check) {
  std::vector<uint8_t> out;
  check_canonical_bytes_into(CheckFields::of(check), out);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string check_hash(const CoInstantiationCheck& check) {
  const std::vector<uint8_t> bytes = check_canonical_bytes(check);
  const Blake3Digest d = blake3(bytes.data(), bytes.size());
  std::string hex(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    hex[2 * i] = kHex[d[i] >> 4];
    hex[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return hex;
}

bool check_hash_matches(const CheckFields& check, std::vector<uint8_t>& scratch) {
  check_canonical_bytes_into(check, scratch);
  const Blake3Digest d = blake3(scratch.data(), scratch.size());
  if (check.this_hash.size() != 2 * d.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (check.this_hash[2 * i] != kHex[d[i] >> 4] || check.this_hash[2 * i + 1] != kHex[d[i] & 0xF]) return false;
  }
  return true;
}

// ---- payloads ----

JsonValue f32_payload_number(float value) {
  if (!std::isfinite(value)) return JsonValue::null();
  return JsonValue::number_from_valid_text(llm::format_f32(value));
}

JsonValue f64_payload_number(double value) {
  auto v = JsonValue::from_double(value);
  return v ? std::move(*v) : JsonValue::null();
}

JsonValue goal_payload(const Goal& g) {
  return object({{"acceptance_criteria", strings(g.acceptance_criteria)},
                 {"constraints", strings(g.constraints)},
                 {"prompt", JsonValue::string(g.prompt)},
                 {"target", string_or_null(g.target)}});
}

JsonValue task_payload(const Task& t) {
  return object({{"attempts", JsonValue::from_u64(t.attempts)},
                 {"description", JsonValue::string(t.description)},
                 {"last_error", string_or_null(t.last_error)},
                 {"status", JsonValue::string(std::string(task_status_name(t.status)))}});
}

JsonValue new_task_payload(const Task& t, std::span<const int64_t> deps) {
  JsonValue payload = task_payload(t);
  if (deps.empty()) return payload;
  json::JsonArray ids;
  ids.reserve(deps.size());
  for (int64_t id : deps) ids.push_back(JsonValue::from_i64(id));
  payload.as_object().set(std::string(kRecordedDependencies), JsonValue::array(std::move(ids)));
  return payload;
}

JsonValue evidence_payload(const Evidence& e) {
  return object({{"content", JsonValue::string(e.content)}, {"source", JsonValue::string(e.source)}});
}

JsonValue reflection_payload(const Reflection& r) {
  return object({{"confidence", f32_payload_number(r.confidence)}, {"insight", JsonValue::string(r.insight)}});
}

JsonValue hypothesis_payload(const Hypothesis& h) {
  return object({{"confidence", f32_payload_number(h.confidence)}, {"summary", JsonValue::string(h.summary)}});
}

JsonValue goal_status_payload(int64_t goal_ref, GoalStatus status, int64_t timestamp_micros) {
  return object({{"goal_ref", JsonValue::from_i64(goal_ref)},
                 {"status", JsonValue::string(std::string(goal_status_name(status)))},
                 {"timestamp_micros", JsonValue::from_i64(timestamp_micros)}});
}

JsonValue self_model_payload(const SelfModel& s) {
  return object({{"goal_ref", s.goal_ref ? JsonValue::from_i64(*s.goal_ref) : JsonValue::null()},
                 {"identity", JsonValue::string(s.identity)}});
}

JsonValue check_payload(const CoInstantiationCheck& c) {
  return object({{"action_id", JsonValue::string(c.action_id)},
                 {"constraints_satisfied", JsonValue::boolean(c.constraints_satisfied)},
                 {"drift_bound", JsonValue::from_u64(c.drift_bound)},
                 {"drift_count", JsonValue::from_u64(c.drift_count)},
                 {"goal_ref", JsonValue::from_i64(c.goal_ref)},
                 {"has_provenance", JsonValue::boolean(c.has_provenance)},
                 {"prev_hash", JsonValue::string(c.prev_hash)},
                 {"self_model_ref", JsonValue::from_i64(c.self_model_ref)},
                 {"this_hash", JsonValue::string(c.this_hash)},
                 {"timestamp_micros", JsonValue::from_i64(c.timestamp_micros)},
                 {"verdict", JsonValue::string(std::string(check_verdict_name(c.verdict)))},
                 {"version", JsonValue::from_u64(c.version)}});
}

// ---- decoding ----

Result<std::string, GraphError> payload_get_str(const JsonValue& payload, std::string_view key,
                                                std::string_view kind) {
  return required_str(member(payload, key), key, kind);
}

Result<int64_t, GraphError> payload_get_i64(const JsonValue& payload, std::string_view key, std::string_view kind) {
  return required_i64(member(payload, key), key, kind);
}

std::optional<std::string> payload_opt_str(const JsonValue& payload, std::string_view key) {
  return opt_str(member(payload, key));
}

std::optional<uint64_t> payload_opt_u64(const JsonValue& payload, std::string_view key) {
  return opt_u64(member(payload, key));
}

std::optional<int64_t> payload_opt_i64(const JsonValue& payload, std::string_view key) {
  return opt_i64(member(payload, key));
}

std::optional<double> payload_opt_finite_f64(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = member(payload, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto d = json::read_double_text(v->number_text());
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool payload_bool(const JsonValue& payload, std::string_view key) { return true_bool(member(payload, key)); }

std::vector<std::string> payload_str_array(const JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = member(payload, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

Result<Goal, GraphError> decode_goal(const JsonValue& payload) {
  Goal g;
  g.prompt = DZ_TRY(payload_get_str(payload, "prompt", "goal"));
  g.acceptance_criteria = payload_str_array(payload, "acceptance_criteria");
  g.constraints = payload_str_array(payload, "constraints");
  g.target = payload_opt_str(payload, "target");
  return g;
}

Result<Task, GraphError> decode_task(const JsonValue& payload) {
  Task t;
  t.description = DZ_TRY(payload_get_str(payload, "description", "task"));
  const std::string status = DZ_TRY(payload_get_str(payload, "status", "task"));
  auto parsed = task_status_from_name(status);
  if (!parsed) return fail(GraphError::malformed_payload("task", fmt::format("unknown status '{}'", status)));
  t.status = *parsed;
  // A 32-bit field keeps the low half of a 64-bit count.
  t.attempts = static_cast<uint32_t>(payload_opt_u64(payload, "attempts").value_or(0));
  t.last_error = payload_opt_str(payload, "last_error");
  return t;
}

std::vector<int64_t> task_recorded_dependencies(const JsonValue& payload) {
  std::vector<int64_t> out;
  const JsonValue* v = member(payload, kRecordedDependencies);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_number()) continue;
    if (auto id = json::read_i64_text(item.number_text())) out.push_back(*id);
  }
  return out;
}

void keep_recorded_dependencies(const JsonValue& stored, JsonValue& replacement) {
  const JsonValue* v = member(stored, kRecordedDependencies);
  if (v != nullptr && replacement.is_object()) replacement.as_object().set(std::string(kRecordedDependencies), *v);
}

namespace {

// A check's members, ascending, as an object's members are kept; a
// verification reads every record of the chain by them.
constexpr std::array<std::string_view, 12> kCheckKeys = {
    "action_id", "constraints_satisfied", "drift_bound", "drift_count", "goal_ref", "has_provenance",
    "prev_hash", "self_model_ref", "this_hash", "timestamp_micros", "verdict", "version"};
static_assert(std::ranges::is_sorted(kCheckKeys));

// The fields of a check from its members `m` (under kCheckKeys, null where
// absent): decoded values or stored scalars alike.
template <class Member>
Result<CheckFields, GraphError> check_fields_of(const std::array<const Member*, 12>& m) {
  constexpr const auto& kKeys = kCheckKeys;
  CheckFields c;
  c.version = static_cast<uint32_t>(opt_u64(m[11]).value_or(0));
  c.action_id = DZ_TRY(required_str_view(m[0], kKeys[0], "audit"));
  c.goal_ref = DZ_TRY(required_i64(m[4], kKeys[4], "audit"));
  c.self_model_ref = DZ_TRY(required_i64(m[7], kKeys[7], "audit"));
  c.has_provenance = true_bool(m[5]);
  c.constraints_satisfied = true_bool(m[1]);
  const std::string_view verdict = DZ_TRY(required_str_view(m[10], kKeys[10], "audit"));
  auto parsed = check_verdict_from_name(verdict);
  if (!parsed) return fail(GraphError::malformed_payload("audit", fmt::format("unknown verdict '{}'", verdict)));
  c.verdict = *parsed;
  c.drift_count = static_cast<uint32_t>(opt_u64(m[3]).value_or(0));
  c.drift_bound = static_cast<uint32_t>(opt_u64(m[2]).value_or(0));
  c.timestamp_micros = opt_i64(m[9]).value_or(0);
  c.prev_hash = opt_str_view(m[6]);
  c.this_hash = opt_str_view(m[8]);
  return c;
}

}  // namespace

Result<CheckFields, GraphError> decode_check_fields(const JsonValue& payload) {
  return check_fields_of(members_of(payload, kCheckKeys));
}

std::optional<Result<CheckFields, GraphError>> decode_check_fields_jsonb(std::span<const uint8_t> doc) {
  std::array<StoredScalar, kCheckKeys.size()> found;
  std::array<const StoredScalar*, kCheckKeys.size()> m;
  if (!sql::jsonb_plain_object_scalars(doc, kCheckKeys, found, m)) return std::nullopt;
  return check_fields_of(m);
}

Result<CoInstantiationCheck, GraphError> decode_check(const JsonValue& payload) {
  return DZ_TRY(decode_check_fields(payload)).to_check();
}

}  // namespace dz::ai
