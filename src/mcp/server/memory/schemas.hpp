// JSON Schema fragments the memory tools' definitions embed. Each call
// builds a fresh value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::mcp::memory {

// {"type": "integer", "minimum": 1, "maximum": 2^53 - 1}
json::JsonValue atom_id_schema();
// {"anyOf": [schema, {"type": "null"}]}
json::JsonValue nullable_schema(json::JsonValue schema);
// A number within the finite 32-bit float range.
json::JsonValue finite_f32_schema();
// {"type": ["integer", "null"]}
json::JsonValue nullable_integer_schema();
// The eight edge-kind names in kind order.
json::JsonValue edge_kind_names_json();

// {"type": "array", "minItems": 1, "maxItems": max, "uniqueItems": true,
//  "items": atom id, "description": description}
json::JsonValue id_list_schema(uint64_t max_items, std::string_view description);
// {"type": "object", "additionalProperties": false, "properties": ...,
//  "required": [...]} (no "required" member when the list is empty).
json::JsonValue object_schema(json::JsonValue properties, std::initializer_list<std::string_view> required);
// The schema with a "description" member added.
json::JsonValue described(json::JsonValue schema, std::string_view description);
json::JsonValue string_array(std::initializer_list<std::string_view> items);
json::JsonValue integer_schema(std::optional<int64_t> minimum, std::optional<int64_t> maximum);

// One atom object, a list of them, one edge object, one attestation object.
json::JsonValue atom_schema();
json::JsonValue atom_list_schema();
json::JsonValue edge_schema();
json::JsonValue attestation_schema();

}  // namespace dz::mcp::memory
