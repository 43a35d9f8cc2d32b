// mem_verify: one integrity verdict per atom id, re-read from storage.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/atom_results.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/sealed/verify.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr std::string_view kVerifyFields[] = {"ids"};

ArgResult<std::vector<int64_t>> decode_verify_args(const json::JsonObject& args) {
  std::optional<std::vector<int64_t>> ids;
  DZ_CHECK(visit_record(args, kVerifyFields, [&](size_t, const JsonValue& value) -> ArgResult<void> {
    ids = DZ_TRY(deserialize_atom_ids(value));
    return {};
  }));
  if (!ids) return fail(missing_field("ids"));
  return std::move(*ids);
}

class MemVerifyTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_verify"; }

  ToolDefinition definition() const override {
    return ToolDefinition{
        "mem_verify",
        "Verify the integrity of stored atoms by id. Re-reads each atom's sealed bytes from disk and recomputes its "
        "HMAC bound to the atom id, returning a per-atom verdict: authentic | tampered | key_erased | missing | "
        "plaintext_unattested. Proves byte-integrity and origin-binding (the blob belongs to this atom), NOT that the "
        "content is benign.",
        object_schema(json_object({{"ids", id_list_schema(kMaxToolIds, "atom ids to verify")}}), {"ids"}),
        ToolAnnotations{true, std::nullopt, true, false},
        object_schema(json_object({{"attestations",
                                    json_object({{"type", json_str("array")}, {"items", attestation_schema()}})}}),
                      {"attestations"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    std::vector<int64_t> ids = DZ_TRY_ARGS(decode_verify_args(arguments.as_object()));
    DZ_TRY_ARGS(validate_atom_ids(ids));
    // Verdicts hold no atom content: atoms of any size can be verified.
    const WholeAtomReads whole_atoms;
    std::vector<mem::AtomAttestation> attestations = DZ_TRY_ENGINE(mem::verify(*context.engine, context.region, ids));
    json::JsonArray out;
    out.reserve(attestations.size());
    for (const mem::AtomAttestation& a : attestations) out.push_back(attestation_json(a));
    return json_object({{"attestations", JsonValue::array(std::move(out))}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_verify_tool() { return std::make_unique<MemVerifyTool>(); }

}  // namespace dz::mcp::memory
