#include "mem/atoms/atom_input.hpp"

#include <cmath>

#include "json/json_number.hpp"
#include "json/json_writer.hpp"
#include "json/nul_refusal.hpp"
#include "mem/atoms/reserved_kinds.hpp"

namespace dz::mem {

Result<void, MemoryError> AtomInput::validate() const {
  if (!agent_record && is_agent_record_kind(kind)) {
    return fail(MemoryError::invalid_data("kind '" + kind + "' is " + std::string(kReservedKindRefusal)));
  }
  if (!std::isfinite(importance)) return fail(MemoryError::invalid_data("atom importance must be finite"));
  if (!std::isfinite(confidence)) return fail(MemoryError::invalid_data("atom confidence must be finite"));
  if (confidence < 0.0f || confidence > 1.0f) {
    return fail(MemoryError::invalid_data("atom confidence must be between 0 and 1"));
  }
  return {};
}

Result<std::string, json::JsonWriteError> compact_json(const json::JsonValue& value) {
  std::string text;
  text.reserve(128);
  DZ_CHECK(json::append_json(value, text, json::JsonStyle::Compact));
  return text;
}

Result<std::string, MemoryError> payload_to_text(const json::JsonValue& payload) {
  auto text = compact_json(payload);
  if (!text) return fail(MemoryError::invalid_data("payload not serializable: " + text.error().display()));
  return std::move(*text);
}

namespace {

MemoryError nul_refusal() { return MemoryError::invalid_data(std::string(json::kNulRefusal)); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<void, MemoryError> check_jsonb_storable(const json::JsonValue& doc) {
  // Each value with the key it sits under, if any: a key is checked when
  // its member is reached, so the first offender in document order is the
  // one named.
  struct Pending {
    const std::string* key;
    const json::JsonValue* value;
  };
  std::vector<Pending> pending{{nullptr, &doc}};
  while (!pending.empty()) {
    const auto [key, v] = pending.back();
    pending.pop_back();
    if (key != nullptr && holds_nul(*key)) return fail(nul_refusal());
    switch (v->kind()) {
      case json::JsonKind::Number: {
        const std::string& text = v->number_text();
        if (!json::read_i64_text(text) && !json::read_double_text(text)) {
          return fail(MemoryError::invalid_data("unsupported number: " + text));
        }
        break;
      }
      case json::JsonKind::String:
        if (holds_nul(v->as_string())) return fail(nul_refusal());
        break;
      // Children go on the stack last first.
      case json::JsonKind::Array: {
        const auto& items = v->as_array();
        for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back({nullptr, &*it});
        break;
      }
      case json::JsonKind::Object: {
        const auto& members = v->as_object().members();
        for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back({&it->first, &it->second});
        break;
      }
      default: break;
    }
  }
  return {};
}

}  // namespace dz::mem
