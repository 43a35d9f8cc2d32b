#include "mcp/server/memory/schemas.hpp"

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/arg_decoding.hpp"
#include "mem/atoms/edge_kind.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

JsonValue type_schema(std::string_view type) { return json_object({{"type", json_str(type)}}); }

}  // namespace

JsonValue atom_id_schema() { return integer_schema(1, kMaxSafeJsonInteger); }

JsonValue nullable_schema(JsonValue schema) {
  return json_object({{"anyOf", JsonValue::array({std::move(schema), type_schema("null")})}});
}

JsonValue finite_f32_schema() {
  return json_object({{"type", json_str("number")},
                      {"minimum", JsonValue::number_from_valid_text("-3.4028235e+38")},
                      {"maximum", JsonValue::number_from_valid_text("3.4028235e+38")}});
}

JsonValue nullable_integer_schema() { return json_object({{"type", string_array({"integer", "null"})}}); }

JsonValue edge_kind_names_json() {
  json::JsonArray names;
  for (mem::EdgeKind kind : mem::kAllEdgeKinds) names.push_back(json_str(mem::edge_kind_name(kind)));
  return JsonValue::array(std::move(names));
}

JsonValue id_list_schema(uint64_t max_items, std::string_view description) {
  return json_object({{"type", json_str("array")},
                      {"minItems", JsonValue::from_i64(1)},
                      {"maxItems", JsonValue::from_u64(max_items)},
                      {"uniqueItems", JsonValue::boolean(true)},
                      {"items", atom_id_schema()},
                      {"description", json_str(description)}});
}

JsonValue object_schema(JsonValue properties, std::initializer_list<std::string_view> required) {
  JsonValue out = json_object({{"type", json_str("object")},
                               {"additionalProperties", JsonValue::boolean(false)},
                               {"properties", std::move(properties)}});
  if (required.size() > 0) out.as_object().set("required", string_array(required));
  return out;
}

JsonValue described(JsonValue schema, std::string_view description) {
  schema.as_object().set("description", json_str(description));
  return schema;
}

JsonValue string_array(std::initializer_list<std::string_view> items) {
  json::JsonArray out;
  for (std::string_view item : items) out.push_back(json_str(item));
  return JsonValue::array(std::move(out));
}

JsonValue integer_schema(std::optional<int64_t> minimum, std::optional<int64_t> maximum) {
  JsonValue out = type_schema("integer");
  if (minimum) out.as_object().set("minimum", JsonValue::from_i64(*minimum));
  if (maximum) out.as_object().set("maximum", JsonValue::from_i64(*maximum));
  return out;
}

JsonValue atom_schema() {
  JsonValue bounded_unit = json_object(
      {{"type", json_str("number")}, {"minimum", JsonValue::from_i64(0)}, {"maximum", JsonValue::from_i64(1)}});
  JsonValue properties = json_object({
      {"id", atom_id_schema()},
      {"kind", type_schema("string")},
      {"text", type_schema("string")},
      {"importance", described(finite_f32_schema(), "persisted atom importance, independent of query ranking")},
      {"confidence", described(std::move(bounded_unit), "persisted confidence assigned when the atom was stored")},
      {"relevance",
       nullable_schema(described(finite_f32_schema(),
                                 "fused ranking relevance; null for unranked fetches and graph-only expansion hits"))},
      {"distance", nullable_schema(described(finite_f32_schema(),
                                             "vector distance from the query; null when no query ranking was performed"))},
      {"graph_depth", nullable_schema(described(integer_schema(1, std::nullopt),
                                                "graph-expansion hop count; null for ranked seeds and unranked fetches"))},
      {"created_at", described(type_schema("integer"), "signed creation time in microseconds since the Unix epoch")},
      {"expires_at",
       nullable_schema(described(integer_schema(0, std::nullopt),
                                 "expiration time in epoch microseconds; null when the atom does not expire"))},
      {"immutable", type_schema("boolean")},
      {"payload", json_object({{"description", json_str("arbitrary JSON stored with the atom")}})},
      {"derived_from", json_object({{"type", json_str("array")},
                                    {"items", atom_id_schema()},
                                    {"description", json_str("source atom ids (present when provenance requested)")}})},
      {"attestation", attestation_schema()},
  });
  return object_schema(std::move(properties), {"id", "kind", "text", "importance", "confidence", "relevance",
                                               "distance", "graph_depth", "created_at", "expires_at", "immutable",
                                               "payload"});
}

JsonValue atom_list_schema() { return json_object({{"type", json_str("array")}, {"items", atom_schema()}}); }

JsonValue edge_schema() {
  JsonValue properties = json_object({
      {"src", atom_id_schema()},
      {"dst", atom_id_schema()},
      {"kind", json_object({{"type", json_str("string")}, {"enum", edge_kind_names_json()}})},
      {"weight", finite_f32_schema()},
      {"evidence", JsonValue::object()},
  });
  return object_schema(std::move(properties), {"src", "dst", "kind", "weight", "evidence"});
}

JsonValue attestation_schema() {
  JsonValue properties = json_object({
      {"atomId", atom_id_schema()},
      {"verdict", json_object({{"type", json_str("string")},
                               {"enum", string_array({"authentic", "tampered", "key_erased", "missing",
                                                      "plaintext_unattested"})}})},
      {"aadBound", type_schema("boolean")},
      {"keySlot", nullable_integer_schema()},
      {"keyGen", nullable_integer_schema()},
  });
  return object_schema(std::move(properties), {"atomId", "verdict", "aadBound", "keySlot", "keyGen"});
}

}  // namespace dz::mcp::memory
