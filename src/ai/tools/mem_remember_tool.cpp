// mem_remember: one atom stored in the tool's region from the model's
// arguments, read in a fixed order so the first bad member is the one
// reported.
#include <array>

#include <fmt/format.h>

#include "ai/tools/memory_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_text.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::ai {
namespace {

constexpr std::string_view kTool = "mem_remember";

constexpr std::array<std::string_view, 13> kReservedKinds = {
    "goal",      "task",      "hypothesis",            "evidence",       "reflection", "goal_status", "self_model",
    "audit",     "candidate", "verified_construction", "verified_lemma", "llm_trace",  "prompt"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

json::JsonValue property(std::string_view type, std::string_view description) {
  json::JsonObject p;
  if (!type.empty()) p.set("type", json::JsonValue::string(std::string(type)));
  p.set("description", json::JsonValue::string(std::string(description)));
  return json::JsonValue::object(std::move(p));
}

}  // namespace

bool is_reserved_atom_kind(std::string_view kind) {
  for (std::string_view reserved : kReservedKinds) {
    if (ascii_iequal(kind, reserved)) return true;
  }
  return false;
}

llm::ToolSpec MemRememberAgentTool::spec() const {
  json::JsonObject props;
  props.set("text", property("string", "the content to remember"));
  props.set("kind", property("string", "atom kind (default 'fact')"));
  props.set("payload", property("", "arbitrary JSON stored with the atom"));
  props.set("importance", property("number", "stored importance used by recall and eviction"));
  props.set("confidence", property("number", "confidence 0..1 used by eviction/summary"));
  props.set("created_at", property("integer", "event time in epoch micros"));
  props.set("expires_at", property("integer", "expiry time in epoch micros"));
  props.set("immutable", property("boolean", "protect from eviction except region purge"));
  json::JsonObject schema;
  schema.set("type", json::JsonValue::string("object"));
  schema.set("additionalProperties", json::JsonValue::boolean(false));
  schema.set("required", string_list_json({"text"}));
  schema.set("properties", json::JsonValue::object(std::move(props)));
  return {"mem_remember",
          "Store a memory atom for later recall, with optional payload, ranking metadata, TTL, and immutability.",
          json::JsonValue::object(std::move(schema))};
}

ToolOutput MemRememberAgentTool::call(const json::JsonValue& arguments) const {
  mem::AtomInput atom;
  atom.text = DZ_TRY(required_str_arg(arguments, "text", kTool));
  const json::JsonValue* kind = find_arg(arguments, "kind");
  atom.kind = kind != nullptr && kind->is_string() ? kind->as_string() : "fact";
  if (is_reserved_atom_kind(atom.kind)) {
    return fail(ToolError::bad_arguments(
        std::string(kTool), fmt::format("kind '{}' is reserved for the agent's own records", atom.kind)));
  }
  atom.importance = 0.0f;
  atom.confidence = 1.0f;
  if (const json::JsonValue* payload = find_arg(arguments, "payload")) atom.payload = *payload;
  if (auto v = DZ_TRY(optional_f32_arg(arguments, "importance"))) atom.importance = *v;
  if (auto v = DZ_TRY(optional_f32_arg(arguments, "confidence"))) atom.confidence = *v;
  atom.created_at = DZ_TRY(optional_i64_arg(arguments, "created_at"));
  atom.expires_at = DZ_TRY(optional_i64_arg(arguments, "expires_at"));
  atom.immutable = DZ_TRY(optional_bool_arg(arguments, "immutable", kTool));
  auto id = mem::remember(*memory_, region_, atom, {}, nullptr);
  if (!id) return fail(ToolError::failed(std::string(kTool), id.error().display()));
  return output_json(json::JsonValue::object(json::JsonObject::from_members(
      {{"id", json::JsonValue::from_i64(*id)}, {"status", json::JsonValue::string("stored")}})));
}

}  // namespace dz::ai
