// Payload filters of encrypted regions, tested on opened payloads: the same
// containment as the SQL `@>` operator on JSONB, so that a filter selects
// the same atoms in a plaintext region (in SQL) and in an encrypted one (in
// memory). Numbers compare by their text (1 and 1.0 differ).
#pragma once

#include "json/json_value.hpp"
#include "sql/json/contains.hpp"

namespace dz::mem {

inline bool json_contains(const json::JsonValue& payload, const json::JsonValue& filter) {
  return sql::json_contains_tree(payload, filter);
}

// Deep equality (the exact no-op test of a payload update).
inline bool json_contains_value(const json::JsonValue& a, const json::JsonValue& b) { return a == b; }

}  // namespace dz::mem
