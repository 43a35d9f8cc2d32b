#include "mem/atoms/atom_input.hpp"

#include <cmath>

#include "json/json_writer.hpp"

namespace dz::mem {

Result<void, MemoryError> AtomInput::validate() const {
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

}  // namespace dz::mem
