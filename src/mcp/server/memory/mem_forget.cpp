// mem_forget: forgets atoms by id and returns the erasure receipt. Forcing
// past immutable atoms needs the server's opt-in and the region's name
// repeated exactly, byte for byte, as typed at start-up.
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/atom_results.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr std::string_view kForgetFields[] = {"ids", "force", "cascade_dependents", "confirm_region"};

struct ForgetArgs {
  std::vector<int64_t> ids;
  bool force = false;
  bool cascade_dependents = false;
  std::optional<std::string> confirm_region;
};

ArgResult<ForgetArgs> decode_forget_args(const json::JsonObject& args) {
  ForgetArgs out;
  bool saw_ids = false;
  DZ_CHECK(visit_record(args, kForgetFields, [&](size_t field, const JsonValue& value) -> ArgResult<void> {
    switch (field) {
      case 0:
        out.ids = DZ_TRY(deserialize_atom_ids(value));
        saw_ids = true;
        break;
      case 1: out.force = DZ_TRY(deserialize_bool(value)); break;
      case 2: out.cascade_dependents = DZ_TRY(deserialize_bool(value)); break;
      default: out.confirm_region = DZ_TRY(deserialize_optional_string(value)); break;
    }
    return {};
  }));
  if (!saw_ids) return fail(missing_field("ids"));
  return out;
}

JsonValue receipt_json(const mem::ErasureReceipt& receipt) {
  json::JsonArray slots;
  for (const mem::SlotErasure& e : receipt.slots_erased)
    slots.push_back(json_object({{"slot", JsonValue::from_u64(e.slot)},
                                 {"atomId", JsonValue::from_i64(e.atom_id)},
                                 {"oldGen", JsonValue::from_u64(e.old_gen)},
                                 {"newGen", JsonValue::from_u64(e.new_gen)}}));
  return json_object({
      {"cryptographicErasure", JsonValue::boolean(receipt.cryptographic_erasure)},
      {"rowsDeleted", JsonValue::from_u64(receipt.rows_deleted)},
      {"erasedCount", JsonValue::from_u64(receipt.erased_count)},
      {"slotsErased", JsonValue::array(std::move(slots))},
      {"immutableSkipped", ids_to_json(receipt.immutable_skipped)},
      {"algorithm", json_str(receipt.algorithm)},
      {"wrappedKeySize", JsonValue::from_u64(receipt.wrapped_key_size)},
      {"fsync", JsonValue::boolean(receipt.fsync)},
      {"readbackConfirmed", JsonValue::boolean(receipt.readback_confirmed)},
      {"scopeCaveat", json_str(receipt.scope_caveat)},
  });
}

JsonValue receipt_schema() {
  auto type = [](const char* t) { return json_object({{"type", json_str(t)}}); };
  JsonValue slot = object_schema(json_object({{"slot", integer_schema(0, std::nullopt)},
                                              {"atomId", atom_id_schema()},
                                              {"oldGen", integer_schema(0, std::nullopt)},
                                              {"newGen", integer_schema(0, std::nullopt)}}),
                                 {"slot", "atomId", "oldGen", "newGen"});
  JsonValue properties = json_object({
      {"cryptographicErasure", type("boolean")},
      {"rowsDeleted", type("integer")},
      {"erasedCount", type("integer")},
      {"slotsErased", json_object({{"type", json_str("array")}, {"items", std::move(slot)}})},
      {"immutableSkipped", json_object({{"type", json_str("array")}, {"items", atom_id_schema()}})},
      {"algorithm", type("string")},
      {"wrappedKeySize", type("integer")},
      {"fsync", type("boolean")},
      {"readbackConfirmed", type("boolean")},
      {"scopeCaveat", type("string")},
  });
  return object_schema(std::move(properties),
                       {"cryptographicErasure", "rowsDeleted", "erasedCount", "slotsErased", "immutableSkipped",
                        "algorithm", "wrappedKeySize", "fsync", "readbackConfirmed", "scopeCaveat"});
}

class MemForgetTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_forget"; }

  ToolDefinition definition() const override {
    JsonValue properties = json_object({
        {"ids", id_list_schema(kMaxToolIds, "atom ids to forget")},
        {"force", described(json_object({{"type", json_str("boolean")}}), "also forget immutable atoms (default false)")},
        {"cascade_dependents", described(json_object({{"type", json_str("boolean")}}),
                                         "also forget the reverse derived_from closure atomically (default false)")},
        {"confirm_region", nullable_schema(json_object({{"type", json_str("string")},
                                                        {"minLength", JsonValue::from_i64(1)},
                                                        {"description", json_str("required with force; must equal "
                                                                                 "the configured region")}}))},
    });
    JsonValue input = object_schema(std::move(properties), {"ids"});
    input.as_object().set("if", json_object({{"properties", json_object({{"force", json_object({{"const", JsonValue::boolean(true)}})}})},
                                             {"required", string_array({"force"})}}));
    input.as_object().set(
        "then", json_object({{"required", string_array({"confirm_region"})},
                             {"properties", json_object({{"confirm_region", json_object({{"type", json_str("string")},
                                                                                         {"minLength", JsonValue::from_i64(1)}})}})}}));
    return ToolDefinition{
        "mem_forget",
        "Forget specific atoms by id and return a verifiable erasure receipt. On an encrypted region this is "
        "irreversible cryptographic erasure (each atom's key is destroyed); on a plaintext region it is a logical "
        "delete (the receipt's cryptographicErasure is false). `cascade_dependents` also forgets every region-local "
        "atom derived from a target; an immutable atom anywhere in that closure refuses the whole cascade unless "
        "`force` is set. Without a cascade, immutable targets are skipped. `force` requires a server opt-in and exact "
        "region confirmation.",
        std::move(input), ToolAnnotations{false, true, true, false}, receipt_schema()};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    ForgetArgs args = DZ_TRY_ARGS(decode_forget_args(arguments.as_object()));
    DZ_TRY_ARGS(validate_atom_ids(args.ids));
    if (args.force) {
      if (!context.allow_protected_memory_erasure)
        return fail(invalid_arguments("force is disabled; restart with --allow-protected-memory-erasure"));
      if (!args.confirm_region || *args.confirm_region != context.region)
        return fail(invalid_arguments("confirm_region must exactly equal '" + context.region + "'"));
    }
    // The receipt holds no atom content: atoms of any size can be forgotten.
    const WholeAtomReads whole_atoms;
    auto receipt = args.cascade_dependents ? mem::forget_cascade(*context.engine, context.region, args.ids, args.force)
                                           : mem::forget(*context.engine, context.region, args.ids, args.force);
    return receipt_json(DZ_TRY_ENGINE(std::move(receipt)));
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_forget_tool() { return std::make_unique<MemForgetTool>(); }

}  // namespace dz::mcp::memory
