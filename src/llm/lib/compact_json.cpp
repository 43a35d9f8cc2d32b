#include <utility>
#include <vector>

#include "json/json_writer.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::llm {

using json::JsonKind;
using json::JsonValue;

namespace {

// A container being written: how far its elements or members have got.
struct Frame {
  const JsonValue* container;
  size_t next = 0;
};

// Writes a scalar, or opens a container and returns true so the caller
// descends into it.
bool write_scalar_or_open(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: out += "null"; return false;
    case JsonKind::Bool: out += v.as_bool() ? "true" : "false"; return false;
    case JsonKind::Number: out += v.number_text(); return false;
    case JsonKind::String: json::append_json_string(out, v.as_string()); return false;
    case JsonKind::Array: out += '['; return true;
    case JsonKind::Object: out += '{'; return true;
  }
  return false;
}

}  // namespace

void append_compact_json(std::string& out, const JsonValue& value) {
  if (!write_scalar_or_open(out, value)) return;
  std::vector<Frame> stack;
  stack.push_back({&value});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const JsonValue* child = nullptr;
    if (top.container->is_array()) {
      const json::JsonArray& items = top.container->as_array();
      if (top.next == items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ',';
      child = &items[top.next++];
    } else {
      const auto& members = top.container->as_object().members();
      if (top.next == members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ',';
      const json::JsonMember& m = members[top.next++];
      json::append_json_string(out, m.first);
      out += ':';
      child = &m.second;
    }
    if (write_scalar_or_open(out, *child)) stack.push_back({child});
  }
}

}  // namespace dz::llm
