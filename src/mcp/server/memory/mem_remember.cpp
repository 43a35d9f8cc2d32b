// mem_remember: stores one atom, optionally once per idempotency key and
// with derived_from provenance to source atoms written in the same
// transaction.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/remember_group.hpp"
#include "mcp/server/memory/remember_args.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

ArgResult<void> check_provenance(const RememberArgs& args) {
  if (!args.sources.empty()) DZ_CHECK(validate_atom_ids(args.sources));
  if (args.sources.empty() && args.evidence) return fail(ArgError("evidence requires at least one source atom"));
  return {};
}

class MemRememberTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_remember"; }

  ToolDefinition definition() const override {
    json::JsonObject properties = atom_properties_schema();
    properties.set("idempotency_key",
                   nullable_schema(json_object({{"type", json_str("string")},
                                                {"minLength", JsonValue::from_i64(1)},
                                                {"maxLength", JsonValue::from_u64(kMaxIdempotencyKeyChars)},
                                                {"description", json_str("stable retry key; changed inputs with the "
                                                                         "same key are rejected")}})));
    properties.set("sources", json_object({{"type", json_str("array")},
                                           {"maxItems", JsonValue::from_u64(kMaxToolIds)},
                                           {"uniqueItems", JsonValue::boolean(true)},
                                           {"items", atom_id_schema()},
                                           {"description", json_str("source atom ids recorded atomically as "
                                                                    "derived_from edges")}}));
    properties.set("evidence",
                   json_object({{"description", json_str("untrusted evidence stored on each derived_from edge; "
                                                         "encrypted regions refuse it (edges are stored unsealed)")}}));
    JsonValue input = object_schema(JsonValue::object(std::move(properties)), {"text"});
    input.as_object().set(
        "if", json_object({{"properties",
                            json_object({{"evidence", json_object({{"not", json_object({{"type", json_str("null")}})}})}})},
                           {"required", string_array({"evidence"})}}));
    input.as_object().set(
        "then", json_object({{"required", string_array({"sources"})},
                             {"properties", json_object({{"sources", json_object({{"minItems", JsonValue::from_i64(1)}})}})}}));
    return ToolDefinition{
        "mem_remember",
        "Store a memory for later recall. An idempotency key makes retries atomic and rejects changed inputs; optional "
        "source ids create derived_from provenance in the same transaction. Encrypted regions refuse evidence on that "
        "provenance (edges are stored unsealed).",
        std::move(input), ToolAnnotations{false, false, false, false},
        object_schema(json_object({{"id", atom_id_schema()},
                                   {"status", json_object({{"const", json_str("stored")}})},
                                   {"inserted", json_object({{"type", json_str("boolean")}})}}),
                      {"id", "status", "inserted"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    RememberArgs args = DZ_TRY_ARGS(decode_remember_args(arguments.as_object()));
    DZ_TRY_ARGS(check_provenance(args));
    if (args.idempotency_key) DZ_TRY_ARGS(validate_idempotency_key(*args.idempotency_key));
    const mem::AtomInput atom = DZ_TRY_ARGS(std::move(args.atom).into_atom_input());
    DZ_TRY_ARGS(ReadableAtomCheck(context).check(atom));
    const JsonValue* evidence = args.evidence ? &*args.evidence : nullptr;
    mem::RememberOutcome outcome;
    if (remember_group_installed()) {
      if (args.idempotency_key || !args.sources.empty())
        return fail(McpToolError{McpToolErrorKind::OperationFailed, "a keyed or linked remember runs alone"});
      outcome = {grouped_remember(atom), true};
    } else if (args.idempotency_key) {
      outcome = DZ_TRY_ENGINE(mem::remember_if_absent_keyed(*context.engine, context.region, atom, args.sources,
                                                            evidence, *args.idempotency_key));
    } else {
      outcome.id = DZ_TRY_ENGINE(mem::remember(*context.engine, context.region, atom, args.sources, evidence));
      outcome.inserted = true;
    }
    return json_object({{"id", JsonValue::from_i64(outcome.id)},
                        {"status", json_str("stored")},
                        {"inserted", JsonValue::boolean(outcome.inserted)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_remember_tool() { return std::make_unique<MemRememberTool>(); }

}  // namespace dz::mcp::memory
