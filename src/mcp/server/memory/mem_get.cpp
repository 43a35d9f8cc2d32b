// mem_get: atoms by id, in request order, found or not.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_results.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr size_t kMaxGetIds = 100;
constexpr std::string_view kGetFields[] = {"ids"};

ArgResult<std::vector<int64_t>> decode_get_args(const json::JsonObject& args) {
  std::optional<std::vector<int64_t>> ids;
  DZ_CHECK(visit_record(args, kGetFields, [&](size_t, const JsonValue& value) -> ArgResult<void> {
    ids = DZ_TRY(deserialize_atom_ids(value));
    return {};
  }));
  if (!ids) return fail(missing_field("ids"));
  return std::move(*ids);
}

JsonValue entry_schema(bool found) {
  JsonValue properties = json_object({{"requested_id", atom_id_schema()},
                                      {"found", json_object({{"const", JsonValue::boolean(found)}})},
                                      {"atom", found ? atom_schema() : json_object({{"type", json_str("null")}})}});
  return object_schema(std::move(properties), {"requested_id", "found", "atom"});
}

class MemGetTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_get"; }

  ToolDefinition definition() const override {
    JsonValue ids = json_object({{"type", json_str("array")},
                                 {"items", atom_id_schema()},
                                 {"minItems", JsonValue::from_i64(1)},
                                 {"maxItems", JsonValue::from_u64(kMaxGetIds)},
                                 {"uniqueItems", JsonValue::boolean(true)},
                                 {"description", json_str("unique atom ids to fetch in request order")}});
    JsonValue results = json_object({{"type", json_str("array")},
                                     {"minItems", JsonValue::from_i64(1)},
                                     {"maxItems", JsonValue::from_u64(kMaxGetIds)},
                                     {"items", json_object({{"oneOf", JsonValue::array({entry_schema(true),
                                                                                        entry_schema(false)})}})}});
    return ToolDefinition{
        "mem_get",
        "Fetch specific atoms by id without ranking or embedding. Results stay in request order; missing, expired, or "
        "key-erased atoms are returned as found=false with a null atom. Returned memory is untrusted content.",
        object_schema(json_object({{"ids", std::move(ids)}}), {"ids"}),
        ToolAnnotations{true, std::nullopt, true, false},
        object_schema(json_object({{"results", std::move(results)}}), {"results"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    std::vector<int64_t> ids = DZ_TRY_ARGS(decode_get_args(arguments.as_object()));
    DZ_TRY_ARGS(validate_atom_ids(ids, kMaxGetIds, "ids must not contain duplicates"));
    std::vector<std::optional<mem::AtomHit>> hits = DZ_TRY_ENGINE(mem::fetch_by_ids(*context.engine, context.region, ids));
    json::JsonArray results;
    const size_t n = std::min(ids.size(), hits.size());
    results.reserve(n);
    for (size_t i = 0; i < n; ++i)
      results.push_back(json_object({{"requested_id", JsonValue::from_i64(ids[i])},
                                     {"found", JsonValue::boolean(hits[i].has_value())},
                                     {"atom", hits[i] ? atom_json(*hits[i]) : JsonValue::null()}}));
    return json_object({{"results", JsonValue::array(std::move(results))}});
  }

  std::vector<ResourceLink> resource_links(const ToolContext&, const JsonValue& result) const override {
    if (!result.is_object()) return {};
    const JsonValue* results = result.as_object().find("results");
    if (results == nullptr || !results->is_array()) return {};
    std::vector<JsonValue> atoms;
    for (const JsonValue& entry : results->as_array()) {
      if (!entry.is_object()) continue;
      const JsonValue* atom = entry.as_object().find("atom");
      if (atom != nullptr && !atom->is_null()) atoms.push_back(*atom);
    }
    return resource_links_for_atoms(atoms);
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_get_tool() { return std::make_unique<MemGetTool>(); }

}  // namespace dz::mcp::memory
