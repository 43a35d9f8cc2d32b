#include "llm/lib/canonical.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "json/json_writer.hpp"
#include "llm/lib/completion.hpp"

namespace dz::llm {

namespace {

using json::append_json_string;

void append_u64(std::string& out, uint64_t v) { out += std::to_string(v); }

void append_tool_call(std::string& out, const ToolCall& call) {
  out += "{\"arguments\":";
  append_compact_json(out, call.arguments);
  out += ",\"id\":";
  append_json_string(out, call.id);
  out += ",\"name\":";
  append_json_string(out, call.name);
  out += '}';
}

struct MessageWriter {
  std::string& out;

  void operator()(const SystemMessage& m) const { plain(m.content, "system"); }
  void operator()(const UserMessage& m) const { plain(m.content, "user"); }
  void operator()(const AssistantMessage& m) const {
    out += "{\"content\":";
    append_json_string(out, m.content);
    out += ",\"role\":\"assistant\",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      if (i > 0) out += ',';
      append_tool_call(out, m.tool_calls[i]);
    }
    out += "]}";
  }
  void operator()(const ToolMessage& m) const {
    out += "{\"call_id\":";
    append_json_string(out, m.call_id);
    out += ",\"content\":";
    append_json_string(out, m.content);
    out += m.is_error ? ",\"is_error\":true" : ",\"is_error\":false";
    out += ",\"role\":\"tool\"}";
  }

  void plain(const std::string& content, std::string_view role) const {
    out += "{\"content\":";
    append_json_string(out, content);
    out += ",\"role\":\"";
    out += role;
    out += "\"}";
  }
};

void append_tool_choice(std::string& out, const ToolChoice& choice) {
  switch (choice.kind) {
    case ToolChoice::Kind::Auto: out += "\"auto\""; return;
    case ToolChoice::Kind::Any: out += "\"any\""; return;
    case ToolChoice::Kind::Tool:
      out += "{\"name\":";
      append_json_string(out, choice.name);
      out += ",\"type\":\"tool\"}";
      return;
  }
}

// Tools by name bytes; equal names keep their request order.
std::vector<const ToolSpec*> tools_by_name(const std::vector<ToolSpec>& tools) {
  std::vector<const ToolSpec*> sorted;
  sorted.reserve(tools.size());
  for (const ToolSpec& t : tools) sorted.push_back(&t);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ToolSpec* a, const ToolSpec* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  return sorted;
}

}  // namespace

std::string completion_request_canonical(const CompletionRequest& r) {
  std::string out;
  out.reserve(256);
  out += "{\"effort\":";
  if (r.effort) {
    out += '"';
    out += reasoning_effort_text(*r.effort);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"max_tokens\":";
  if (r.max_tokens) append_u64(out, *r.max_tokens); else out += "null";

  out += ",\"messages\":[";
  for (size_t i = 0; i < r.messages.size(); ++i) {
    if (i > 0) out += ',';
    std::visit(MessageWriter{out}, r.messages[i].body);
  }
  out += "],\"output_schema\":";
  if (r.output_schema) append_compact_json(out, *r.output_schema); else out += "null";

  out += ",\"seed\":";
  if (r.seed) append_u64(out, *r.seed); else out += "null";

  out += ",\"stop\":[";
  for (size_t i = 0; i < r.stop.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, r.stop[i]);
  }
  out += "],\"temperature\":";
  if (r.temperature && std::isfinite(*r.temperature)) out += format_f32(*r.temperature);
  else out += "null";

  out += ",\"tool_choice\":";
  append_tool_choice(out, r.tool_choice);

  out += ",\"tools\":[";
  bool first = true;
  for (const ToolSpec* t : tools_by_name(r.tools)) {
    if (!first) out += ',';
    first = false;
    out += "{\"description\":";
    append_json_string(out, t->description);
    out += ",\"input_schema\":";
    append_compact_json(out, t->input_schema);
    out += ",\"name\":";
    append_json_string(out, t->name);
    out += '}';
  }
  out += "]}";
  return out;
}

std::string completion_request_hash(std::string_view model_id, const CompletionRequest& request) {
  std::string text = completion_request_canonical(request);
  Blake3 h;
  h.update(model_id);
  const char zero = '\0';
  h.update(&zero, 1);
  h.update(text);
  Blake3Digest d = h.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    hex[2 * i] = kHex[d[i] >> 4];
    hex[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return hex;
}

}  // namespace dz::llm
