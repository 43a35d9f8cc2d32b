// mem_remember_batch: up to 1000 keyed atoms stored or replayed in one
// transaction; one key bound to a different request refuses the batch.
#include <absl/container/flat_hash_set.h>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/remember_args.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

constexpr size_t kMaxBatchAtoms = 1000;
constexpr std::string_view kBatchFields[] = {"atoms"};

ArgResult<std::vector<KeyedAtomArgs>> decode_batch_args(const json::JsonObject& args) {
  std::optional<std::vector<KeyedAtomArgs>> atoms;
  DZ_CHECK(visit_record(args, kBatchFields, [&](size_t, const JsonValue& value) -> ArgResult<void> {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<KeyedAtomArgs> entries;
    entries.reserve(value.as_array().size());
    for (const JsonValue& element : value.as_array()) {
      if (!element.is_object()) return fail(invalid_type(element, "struct KeyedAtomArgs"));
      entries.push_back(DZ_TRY(decode_keyed_atom_args(element.as_object())));
    }
    atoms = std::move(entries);
    return {};
  }));
  if (!atoms) return fail(missing_field("atoms"));
  return std::move(*atoms);
}

ArgResult<std::vector<mem::KeyedEntry>> validate_entries(std::vector<KeyedAtomArgs> entries,
                                                         const ReadableAtomCheck& readable) {
  if (entries.empty() || entries.size() > kMaxBatchAtoms)
    return fail("atoms must contain between 1 and " + std::to_string(kMaxBatchAtoms) + " entries");
  absl::flat_hash_set<std::string> keys;
  keys.reserve(entries.size());
  std::vector<mem::KeyedEntry> out;
  out.reserve(entries.size());
  for (KeyedAtomArgs& entry : entries) {
    DZ_CHECK(validate_idempotency_key(entry.idempotency_key));
    if (!keys.insert(entry.idempotency_key).second)
      return fail(ArgError("idempotency_key values must be distinct within a batch"));
    mem::AtomInput atom = DZ_TRY(std::move(entry.atom).into_atom_input());
    DZ_CHECK(readable.check(atom));
    out.push_back(mem::KeyedEntry{std::move(atom), std::move(entry.idempotency_key)});
  }
  return out;
}

class MemRememberBatchTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_remember_batch"; }

  ToolDefinition definition() const override {
    json::JsonObject entry_properties = atom_properties_schema();
    entry_properties.set("idempotency_key",
                         json_object({{"type", json_str("string")},
                                      {"minLength", JsonValue::from_i64(1)},
                                      {"maxLength", JsonValue::from_u64(kMaxIdempotencyKeyChars)},
                                      {"description", json_str("stable retry key, unique within this batch")}}));
    JsonValue entry = object_schema(JsonValue::object(std::move(entry_properties)), {"text", "idempotency_key"});
    JsonValue atoms = json_object({{"type", json_str("array")},
                                   {"minItems", JsonValue::from_i64(1)},
                                   {"maxItems", JsonValue::from_u64(kMaxBatchAtoms)},
                                   {"uniqueItems", JsonValue::boolean(true)},
                                   {"items", std::move(entry)}});
    JsonValue result_entry = object_schema(
        json_object({{"id", described(atom_id_schema(), "new atom id, or the original id on replay")},
                     {"inserted", described(json_object({{"type", json_str("boolean")}}),
                                            "true when this call created the atom; false on replay")}}),
        {"id", "inserted"});
    JsonValue results = json_object({{"type", json_str("array")},
                                     {"minItems", JsonValue::from_i64(1)},
                                     {"maxItems", JsonValue::from_u64(kMaxBatchAtoms)},
                                     {"items", std::move(result_entry)}});
    return ToolDefinition{
        "mem_remember_batch",
        "Store many memories atomically with one idempotency key per entry. Identical retries return the original ids; "
        "changed reuse of any key rejects the whole batch without writing.",
        object_schema(json_object({{"atoms", std::move(atoms)}}), {"atoms"}), ToolAnnotations{false, false, false, false},
        object_schema(json_object({{"results", std::move(results)}}), {"results"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    std::vector<KeyedAtomArgs> decoded = DZ_TRY_ARGS(decode_batch_args(arguments.as_object()));
    std::vector<mem::KeyedEntry> entries = DZ_TRY_ARGS(validate_entries(std::move(decoded), ReadableAtomCheck(context)));
    std::vector<mem::RememberOutcome> outcomes =
        DZ_TRY_ENGINE(mem::remember_if_absent_keyed_batch(*context.engine, context.region, std::move(entries)));
    json::JsonArray results;
    results.reserve(outcomes.size());
    for (const mem::RememberOutcome& outcome : outcomes)
      results.push_back(
          json_object({{"id", JsonValue::from_i64(outcome.id)}, {"inserted", JsonValue::boolean(outcome.inserted)}}));
    return json_object({{"results", JsonValue::array(std::move(results))}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_remember_batch_tool() { return std::make_unique<MemRememberBatchTool>(); }

}  // namespace dz::mcp::memory
