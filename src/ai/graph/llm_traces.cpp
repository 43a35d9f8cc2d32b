// Recorded LLM calls: one immutable trace atom per call, keyed by the
// request's hash in its text, read back for replay.
#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::ai {

mem::AtomInput BeliefGraph::trace_atom(std::string_view request_hash, std::string_view model_id,
                                       const json::JsonValue& response, std::optional<double> cost_usd,
                                       const json::JsonValue* prompt) {
  std::vector<json::JsonMember> members{
      {"cost_usd", cost_usd ? f64_payload_number(*cost_usd) : json::JsonValue::null()},
      {"model_id", json::JsonValue::string(std::string(model_id))},
      {"recorded_at_micros", json::JsonValue::from_i64(mem::unix_now_micros())},
      {"response", response},
  };
  if (prompt) members.emplace_back("prompt", *prompt);
  return graph_atom("llm_trace", std::string(request_hash),
                    json::JsonValue::object(json::JsonObject::from_members(std::move(members))), true);
}

Result<int64_t, GraphError> BeliefGraph::record_llm_call(std::string_view request_hash, std::string_view model_id,
                                                         const json::JsonValue& response,
                                                         std::optional<double> cost_usd,
                                                         const json::JsonValue* prompt) {
  mem::AtomInput atom = trace_atom(request_hash, model_id, response, cost_usd, prompt);
  const uint64_t before = commit_generation();
  auto id = mem::remember(*engine_, region_, atom, {}, nullptr);
  note_own_write(before);
  return DZ_TRY(std::move(id));
}

Result<std::vector<std::pair<std::string, json::JsonValue>>, GraphError> BeliefGraph::load_llm_traces() {
  std::vector<mem::AtomHit> hits = DZ_TRY(read_kind_bounded("llm_trace", kTraceReadLimit));
  std::vector<std::pair<std::string, json::JsonValue>> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    if (!h.payload.is_object()) continue;
    json::JsonValue* response = h.payload.as_object().find("response");
    if (response == nullptr) continue;
    out.emplace_back(std::move(h.text), std::move(*response));
  }
  return out;
}

Result<std::optional<std::string>, GraphError> BeliefGraph::llm_model_id() {
  std::optional<mem::AtomHit> newest = DZ_TRY(mem::fetch_last(*engine_, region_, "llm_trace"));
  if (!newest) return std::nullopt;
  return payload_opt_str(newest->payload, "model_id");
}

}  // namespace dz::ai
