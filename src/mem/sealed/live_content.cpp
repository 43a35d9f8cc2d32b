#include "mem/sealed/live_content.hpp"

#include "json/json_writer.hpp"

namespace dz::mem {

void append_live_content(std::string& out, std::string_view text, const json::JsonValue& payload,
                         std::span<const float> embedding) {
  out.append(text);
  // A payload too deep to write adds what was written before the refusal.
  (void)json::append_json(payload, out, json::JsonStyle::Compact);
  out.append(reinterpret_cast<const char*>(embedding.data()), embedding.size_bytes());
}

}  // namespace dz::mem
