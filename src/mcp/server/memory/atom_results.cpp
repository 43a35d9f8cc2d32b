#include "mcp/server/memory/atom_results.hpp"

#include "json/json_number.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/number_text.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

template <typename T, typename F>
JsonValue optional_json(const std::optional<T>& value, F&& make) {
  return value ? make(*value) : JsonValue::null();
}

}  // namespace

JsonValue atom_json(const mem::AtomHit& hit) {
  return json_object({
      {"id", JsonValue::from_i64(hit.id)},
      {"kind", json_str(hit.kind)},
      {"text", json_str(hit.text)},
      {"importance", f32_json(hit.importance)},
      {"confidence", f32_json(hit.confidence)},
      {"relevance", optional_json(hit.relevance, f32_json)},
      {"distance", optional_json(hit.distance, f32_json)},
      {"graph_depth", optional_json(hit.graph_depth, JsonValue::from_u64)},
      {"created_at", JsonValue::from_i64(hit.created_at)},
      {"expires_at", optional_json(hit.expires_at, JsonValue::from_i64)},
      {"immutable", JsonValue::boolean(hit.immutable)},
      {"payload", hit.payload},
  });
}

json::JsonArray atoms_to_json(std::span<const mem::AtomHit> hits) {
  json::JsonArray out;
  out.reserve(hits.size());
  for (const mem::AtomHit& hit : hits) out.push_back(atom_json(hit));
  return out;
}

JsonValue edge_json(const mem::MemoryEdge& edge) {
  return json_object({
      {"src", JsonValue::from_i64(edge.src)},
      {"dst", JsonValue::from_i64(edge.dst)},
      {"kind", json_str(mem::edge_kind_name(edge.kind))},
      {"weight", f32_json(edge.weight)},
      {"evidence", edge.evidence ? *edge.evidence : JsonValue::null()},
  });
}

json::JsonArray edges_to_json(std::span<const mem::MemoryEdge> edges) {
  json::JsonArray out;
  out.reserve(edges.size());
  for (const mem::MemoryEdge& edge : edges) out.push_back(edge_json(edge));
  return out;
}

JsonValue ids_to_json(std::span<const int64_t> ids) {
  json::JsonArray out;
  out.reserve(ids.size());
  for (int64_t id : ids) out.push_back(JsonValue::from_i64(id));
  return JsonValue::array(std::move(out));
}

JsonValue attestation_json(const mem::AtomAttestation& attestation) {
  return json_object({
      {"atomId", JsonValue::from_i64(attestation.atom_id)},
      {"verdict", json_str(mem::verdict_text(attestation.verdict))},
      {"aadBound", JsonValue::boolean(attestation.aad_bound)},
      {"keySlot", optional_json(attestation.key_slot, [](uint32_t v) { return JsonValue::from_u64(v); })},
      {"keyGen", optional_json(attestation.key_gen, JsonValue::from_u64)},
  });
}

std::vector<ResourceLink> resource_links_for_atoms(std::span<const JsonValue> atoms) {
  std::vector<ResourceLink> links;
  for (const JsonValue& atom : atoms) {
    if (!atom.is_object()) continue;
    const JsonValue* id = atom.as_object().find("id");
    if (id == nullptr || !id->is_number()) continue;
    const std::optional<int64_t> value = json::read_i64_text(id->number_text());
    if (!value) continue;
    const std::string decimal = std::to_string(*value);
    links.push_back(ResourceLink{"memory://atom/" + decimal, "atom " + decimal, std::nullopt, "application/json"});
  }
  return links;
}

std::vector<ResourceLink> resource_links_of_member(const JsonValue& result, std::string_view member) {
  if (!result.is_object()) return {};
  const JsonValue* atoms = result.as_object().find(member);
  if (atoms == nullptr || !atoms->is_array()) return {};
  return resource_links_for_atoms(atoms->as_array());
}

}  // namespace dz::mcp::memory
