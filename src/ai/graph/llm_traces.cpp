// Recorded LLM calls: one immutable trace atom per call, keyed by the
// request's hash in its text, read back for replay.
//
// JSONB refuses the NUL character, which a model's answer may hold. A
// response holding one is stored as its compact JSON text (where NUL is an
// escape) under the payload mark "response_encoding": "json_text", and read
// back as the value it was, so a replay answers exactly what was recorded.
#include "ai/graph/belief_graph.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::ai {
namespace {

constexpr std::string_view kEncodingKey = "response_encoding";
constexpr std::string_view kJsonText = "json_text";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool holds_nul(const json::JsonValue& value) {
  switch (value.kind()) {
    case json::JsonKind::String: return holds_nul(value.as_string());
    case json::JsonKind::Array:
      for (const json::JsonValue& item : value.as_array()) {
        if (holds_nul(item)) return true;
      }
      return false;
    case json::JsonKind::Object:
      for (const auto& [key, item] : value.as_object()) {
        if (holds_nul(key) || holds_nul(item)) return true;
      }
      return false;
    default: return false;
  }
}

// The response as recorded: its JSON text when stored that way.
json::JsonValue stored_response(json::JsonObject& payload, json::JsonValue& response) {
  const json::JsonValue* encoding = payload.find(kEncodingKey);
  if (encoding && encoding->is_string() && encoding->as_string() == kJsonText && response.is_string()) {
    if (auto decoded = json::json_from_str_verbatim(response.as_string())) return std::move(*decoded);
  }
  return std::move(response);
}

}  // namespace

mem::AtomInput BeliefGraph::trace_atom(std::string_view request_hash, std::string_view model_id,
                                       const json::JsonValue& response, std::optional<double> cost_usd,
                                       const json::JsonValue* prompt) {
  std::vector<json::JsonMember> members{
      {"cost_usd", cost_usd ? f64_payload_number(*cost_usd) : json::JsonValue::null()},
      {"model_id", json::JsonValue::string(std::string(model_id))},
      {"recorded_at_micros", json::JsonValue::from_i64(mem::unix_now_micros())},
  };
  // A text that cannot be rendered is left to the write, which refuses it.
  std::optional<std::string> text;
  if (holds_nul(response)) {
    if (auto rendered = json::render_json(response)) text = std::move(*rendered);
  }
  if (text) {
    members.emplace_back("response", json::JsonValue::string(std::move(*text)));
    members.emplace_back(std::string(kEncodingKey), json::JsonValue::string(std::string(kJsonText)));
  } else {
    members.emplace_back("response", response);
  }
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
    json::JsonObject& payload = h.payload.as_object();
    json::JsonValue* response = payload.find("response");
    if (response == nullptr) continue;
    out.emplace_back(std::move(h.text), stored_response(payload, *response));
  }
  return out;
}

Result<std::optional<std::string>, GraphError> BeliefGraph::llm_model_id() {
  std::optional<mem::AtomHit> newest = DZ_TRY(mem::fetch_last(*engine_, region_, "llm_trace"));
  if (!newest) return std::nullopt;
  return payload_opt_str(newest->payload, "model_id");
}

}  // namespace dz::ai
