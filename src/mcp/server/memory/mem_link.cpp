// mem_link and mem_unlink: create or replace, and remove, one exact typed
// edge between two live atoms.
#include <cmath>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/edge_args.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/number_text.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr std::string_view kLinkFields[] = {"src", "dst", "kind", "weight", "evidence"};
constexpr std::string_view kUnlinkFields[] = {"src", "dst", "kind"};

struct LinkArgs {
  int64_t src = 0;
  int64_t dst = 0;
  std::string kind;
  float weight = 1.0f;
  std::optional<JsonValue> evidence;
};

// Both records share their first three fields; mem_unlink has only those.
ArgResult<LinkArgs> decode_link_args(const json::JsonObject& args, std::span<const std::string_view> fields) {
  LinkArgs out;
  std::optional<int64_t> src, dst;
  std::optional<std::string> kind;
  DZ_CHECK(visit_record(args, fields, [&](size_t field, const JsonValue& value) -> ArgResult<void> {
    switch (field) {
      case 0: src = DZ_TRY(deserialize_safe_integer(value)); break;
      case 1: dst = DZ_TRY(deserialize_safe_integer(value)); break;
      case 2: kind = DZ_TRY(deserialize_string(value)); break;
      case 3: out.weight = DZ_TRY(deserialize_f32(value)); break;
      default:
        if (!value.is_null()) out.evidence = copy_free_form(value);
        break;
    }
    return {};
  }));
  if (!src) return fail(missing_field("src"));
  if (!dst) return fail(missing_field("dst"));
  if (!kind) return fail(missing_field("kind"));
  out.src = *src;
  out.dst = *dst;
  out.kind = std::move(*kind);
  return out;
}

JsonValue endpoint_properties(bool with_link_fields) {
  JsonValue properties = json_object({
      {"src", atom_id_schema()},
      {"dst", atom_id_schema()},
      {"kind", json_object({{"type", json_str("string")}, {"enum", edge_kind_names_json()}})},
  });
  if (with_link_fields) {
    properties.as_object().set("weight", finite_f32_schema());
    properties.as_object().set("evidence",
                               json_object({{"description", json_str("untrusted evidence stored with the edge; encrypted "
                                                                     "regions refuse it (edges are stored unsealed)")}}));
  }
  return properties;
}

ArgResult<void> check_endpoints(const LinkArgs& args) {
  if (args.src < 1 || args.dst < 1) return fail(ArgError("src and dst must be positive integers"));
  return {};
}

class MemLinkTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_link"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        "mem_link",
        "Create or replace a directed edge between two memory atoms in the configured region. Optional evidence is "
        "untrusted stored content; encrypted regions refuse it (edges are stored unsealed).",
        object_schema(endpoint_properties(true), {"src", "dst", "kind"}), ToolAnnotations{false, true, true, false},
        object_schema(json_object({{"status", json_object({{"const", json_str("linked")}})}}), {"status"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    LinkArgs args = DZ_TRY_ARGS(decode_link_args(arguments.as_object(), kLinkFields));
    DZ_TRY_ARGS(check_endpoints(args));
    if (!std::isfinite(args.weight)) return fail(invalid_arguments("weight must be finite"));
    const mem::EdgeKind kind = DZ_TRY_ARGS(parse_edge_kind(args.kind));
    DZ_TRY_ENGINE(mem::link(*context.engine, context.region, args.src, args.dst, kind, args.weight,
                            args.evidence ? &*args.evidence : nullptr));
    return json_object({{"status", json_str("linked")}});
  }
};

class MemUnlinkTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_unlink"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        "mem_unlink", "Remove one exact directed edge between two live atoms in the configured region.",
        object_schema(endpoint_properties(false), {"src", "dst", "kind"}), ToolAnnotations{false, true, true, false},
        object_schema(json_object({{"removed", json_object({{"type", json_str("boolean")}})}}), {"removed"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    LinkArgs args = DZ_TRY_ARGS(decode_link_args(arguments.as_object(), kUnlinkFields));
    DZ_TRY_ARGS(check_endpoints(args));
    const mem::EdgeKind kind = DZ_TRY_ARGS(parse_edge_kind(args.kind));
    const bool removed = DZ_TRY_ENGINE(mem::unlink(*context.engine, context.region, args.src, args.dst, kind));
    return json_object({{"removed", JsonValue::boolean(removed)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_link_tool() { return std::make_unique<MemLinkTool>(); }
std::unique_ptr<McpTool> make_mem_unlink_tool() { return std::make_unique<MemUnlinkTool>(); }

}  // namespace dz::mcp::memory
