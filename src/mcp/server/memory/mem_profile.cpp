// mem_profile: the atoms recalled for a topic, expanded along edges, with
// the typed edges among them: a small knowledge graph.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/white_space.hpp"
#include "mcp/server/memory/atom_results.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/recall/recall.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr uint32_t kMaxProfileK = 100;
constexpr uint32_t kMaxProfileDepth = 8;
constexpr uint64_t kProfileEdgeLimit = 500;
constexpr uint64_t kProfileExpansionLimit = 100;
constexpr mem::RecallWeights kDefaultFusionWeights{0.45f, 0.2f, 0.2f, 0.15f};
constexpr std::string_view kProfileFields[] = {"query", "k", "depth"};

struct ProfileArgs {
  std::string query;
  uint32_t k = 5;
  uint32_t depth = 1;
};

ArgResult<ProfileArgs> decode_profile_args(const json::JsonObject& args) {
  ProfileArgs out;
  bool saw_query = false;
  DZ_CHECK(visit_record(args, kProfileFields, [&](size_t field, const JsonValue& value) -> ArgResult<void> {
    switch (field) {
      case 0:
        out.query = DZ_TRY(deserialize_string(value));
        saw_query = true;
        break;
      case 1: out.k = DZ_TRY(deserialize_safe_u32(value)); break;
      default: out.depth = DZ_TRY(deserialize_safe_u32(value)); break;
    }
    return {};
  }));
  if (!saw_query) return fail(missing_field("query"));
  return out;
}

ArgResult<void> validate_profile_args(const ProfileArgs& args) {
  if (is_blank(args.query)) return fail(ArgError("query must not be empty"));
  if (args.k < 1 || args.k > kMaxProfileK) return fail("k must be between 1 and " + std::to_string(kMaxProfileK));
  if (args.depth > kMaxProfileDepth) return fail("depth must be at most " + std::to_string(kMaxProfileDepth));
  return {};
}

class MemProfileTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_profile"; }

  ToolDefinition definition() const override {
    JsonValue properties = json_object({
        {"query", described(json_object({{"type", json_str("string")}, {"minLength", JsonValue::from_i64(1)}}),
                            "the entity/topic to profile")},
        {"k", described(integer_schema(1, kMaxProfileK), "seed atoms before expansion (default 5)")},
        {"depth", described(integer_schema(0, kMaxProfileDepth), "graph hops to expand (default 1)")},
    });
    return ToolDefinition{
        "mem_profile",
        "Profile what is known about a query: the relevant atoms (graph-expanded `depth` hops) plus the typed edges "
        "relating them - a knowledge-graph view rather than a flat ranked list.",
        object_schema(std::move(properties), {"query"}), ToolAnnotations{false, false, false, false},
        object_schema(json_object({{"atoms", atom_list_schema()},
                                   {"edges", json_object({{"type", json_str("array")}, {"items", edge_schema()}})},
                                   {"edges_truncated", json_object({{"type", json_str("boolean")}})}}),
                      {"atoms", "edges", "edges_truncated"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    ProfileArgs args = DZ_TRY_ARGS(decode_profile_args(arguments.as_object()));
    DZ_TRY_ARGS(validate_profile_args(args));
    mem::RecallQuery query = mem::RecallQuery::standard(std::move(args.query), args.k);
    query.weights = kDefaultFusionWeights;
    query.graph_expand = mem::GraphExpansion{{}, args.depth, kProfileExpansionLimit};
    mem::MemoryProfile profile =
        DZ_TRY_ENGINE(mem::profile(*context.engine, context.region, std::move(query), kProfileEdgeLimit));
    return json_object({{"atoms", JsonValue::array(atoms_to_json(profile.atoms))},
                        {"edges", JsonValue::array(edges_to_json(profile.edges))},
                        {"edges_truncated", JsonValue::boolean(profile.edges_truncated)}});
  }

  std::vector<ResourceLink> resource_links(const ToolContext&, const JsonValue& result) const override {
    return resource_links_of_member(result, "atoms");
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_profile_tool() { return std::make_unique<MemProfileTool>(); }

}  // namespace dz::mcp::memory
