#include "llm/lib/answer_fields.hpp"

#include "json/json_number.hpp"

namespace dz::llm {

const json::JsonValue* json_member(const json::JsonValue& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

const std::string* json_string_member(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue* m = json_member(v, key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<uint64_t> json_count(const json::JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::read_u64_text(v->number_text());
}

std::optional<uint32_t> json_count32(const json::JsonValue* v) {
  std::optional<uint64_t> n = json_count(v);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

}  // namespace dz::llm
