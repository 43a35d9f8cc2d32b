// mem_evolve: relinks one atom to its nearest neighbours and stores its
// recomputed importance.
#include <cmath>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/number_text.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/maint/evolve.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr uint32_t kDefaultNeighbors = 5;
constexpr uint32_t kMaxNeighbors = 100;
constexpr std::string_view kEvolveFields[] = {"atom_id", "neighbors", "max_distance"};

struct EvolveArgs {
  int64_t atom_id = 0;
  uint32_t neighbors = kDefaultNeighbors;
  float max_distance = 0;
};

ArgResult<EvolveArgs> decode_evolve_args(const json::JsonObject& args) {
  EvolveArgs out;
  std::optional<int64_t> atom_id;
  std::optional<float> max_distance;
  DZ_CHECK(visit_record(args, kEvolveFields, [&](size_t field, const JsonValue& value) -> ArgResult<void> {
    switch (field) {
      case 0: atom_id = DZ_TRY(deserialize_safe_integer(value)); break;
      case 1: out.neighbors = DZ_TRY(deserialize_safe_u32(value)); break;
      default: max_distance = DZ_TRY(deserialize_f32(value)); break;
    }
    return {};
  }));
  if (!atom_id) return fail(missing_field("atom_id"));
  if (!max_distance) return fail(missing_field("max_distance"));
  out.atom_id = *atom_id;
  out.max_distance = *max_distance;
  return out;
}

ArgResult<void> validate_evolve_args(const EvolveArgs& args) {
  if (args.atom_id < 1) return fail(ArgError("atom_id must be a positive integer"));
  if (args.neighbors > kMaxNeighbors) return fail("neighbors must be at most " + std::to_string(kMaxNeighbors));
  if (!std::isfinite(args.max_distance) || args.max_distance < 0.0f)
    return fail(ArgError("max_distance must be finite and non-negative"));
  return {};
}

class MemEvolveTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_evolve"; }

  ToolDefinition definition() const override {
    JsonValue distance = json_object({{"type", json_str("number")},
                                      {"minimum", JsonValue::from_i64(0)},
                                      {"maximum", JsonValue::number_from_valid_text("3.4028235e+38")},
                                      {"description", json_str("only link neighbors within this distance")}});
    JsonValue properties = json_object({
        {"atom_id", atom_id_schema()},
        {"neighbors", described(integer_schema(0, kMaxNeighbors), "max neighbor links (default 5)")},
        {"max_distance", std::move(distance)},
    });
    return ToolDefinition{
        "mem_evolve", "Recompute neighbor links and stored importance for an atom.",
        object_schema(std::move(properties), {"atom_id", "max_distance"}), ToolAnnotations{false, true, false, false},
        object_schema(json_object({{"links_added", integer_schema(0, std::nullopt)}, {"importance", finite_f32_schema()}}),
                      {"links_added", "importance"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    EvolveArgs args = DZ_TRY_ARGS(decode_evolve_args(arguments.as_object()));
    DZ_TRY_ARGS(validate_evolve_args(args));
    mem::EvolveOutcome outcome = DZ_TRY_ENGINE(
        mem::evolve(*context.engine, context.region, args.atom_id, args.neighbors, args.max_distance));
    return json_object(
        {{"links_added", JsonValue::from_u64(outcome.links_added)}, {"importance", f32_json(outcome.importance)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_evolve_tool() { return std::make_unique<MemEvolveTool>(); }

}  // namespace dz::mcp::memory
