// mem_update: replaces one atom's payload in place; id, text, embedding and
// edges stay.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/number_text.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr std::string_view kUpdateFields[] = {"id", "payload"};

struct UpdateArgs {
  int64_t id = 0;
  JsonValue payload;
};

ArgResult<UpdateArgs> decode_update_args(const json::JsonObject& args) {
  std::optional<int64_t> id;
  std::optional<JsonValue> payload;
  DZ_CHECK(visit_record(args, kUpdateFields, [&](size_t field, const JsonValue& value) -> ArgResult<void> {
    if (field == 0)
      id = DZ_TRY(deserialize_safe_integer(value));
    else
      payload = copy_free_form(value);  // null is a payload here
    return {};
  }));
  if (!id) return fail(missing_field("id"));
  if (!payload) return fail(missing_field("payload"));
  return UpdateArgs{*id, std::move(*payload)};
}

class MemUpdateTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_update"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        "mem_update",
        "Replace a stored atom's JSONB payload in place, preserving its id, edges, and embedding. Errors if the atom is "
        "absent or immutable. To change the recallable text (which drives the embedding), forget and re-remember.",
        object_schema(json_object({{"id", atom_id_schema()},
                                   {"payload", json_object({{"description",
                                                             json_str("new JSONB payload (replaces the existing one)")}})}}),
                      {"id", "payload"}),
        ToolAnnotations{false, true, true, false},
        object_schema(
            json_object({{"id", atom_id_schema()},
                         {"changed", described(json_object({{"type", json_str("boolean")}}),
                                               "false when the stored payload already matched exactly")}}),
            {"id", "changed"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    UpdateArgs args = DZ_TRY_ARGS(decode_update_args(arguments.as_object()));
    if (args.id < 1) return fail(invalid_arguments("id must be a positive integer"));
    const bool changed =
        DZ_TRY_ENGINE(mem::update_atom_payload(*context.engine, context.region, args.id, std::move(args.payload)));
    return json_object({{"id", JsonValue::from_i64(args.id)}, {"changed", JsonValue::boolean(changed)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_update_tool() { return std::make_unique<MemUpdateTool>(); }

}  // namespace dz::mcp::memory
