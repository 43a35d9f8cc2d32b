// mem_evict: removes the atoms one eviction policy selects. The policy is a
// tagged record: "policy" names the variant, the other members are its
// fields, and the whole object decodes before any value is checked. Purging
// the region (immutable atoms included) needs the server's opt-in and the
// region's name repeated exactly.
#include <cmath>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/memory_tools.hpp"
#include "mcp/server/memory/schemas.hpp"
#include "mcp/server/memory/tool_errors.hpp"
#include "mem/maint/eviction.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

enum class Policy : uint8_t { Stale, Lru, Expired, LowImportance, PurgeRegion, PredicateMatch };

constexpr std::string_view kTags[] = {"stale", "lru", "expired", "low_importance", "purge_region", "predicate_match"};

// Each variant's fields in declaration order.
std::span<const std::string_view> variant_fields(Policy policy) {
  static constexpr std::string_view kStale[] = {"older_than_micros"};
  static constexpr std::string_view kLru[] = {"keep_fraction"};
  static constexpr std::string_view kLow[] = {"importance_threshold", "confidence_threshold"};
  static constexpr std::string_view kPurge[] = {"confirm_region"};
  static constexpr std::string_view kPredicate[] = {"predicate"};
  switch (policy) {
    case Policy::Stale: return kStale;
    case Policy::Lru: return kLru;
    case Policy::Expired: return {};
    case Policy::LowImportance: return kLow;
    case Policy::PurgeRegion: return kPurge;
    case Policy::PredicateMatch: return kPredicate;
  }
  return {};
}

struct EvictArgs {
  Policy policy = Policy::Expired;
  int64_t older_than_micros = 0;
  float keep_fraction = 0;
  float importance_threshold = 0;
  float confidence_threshold = 0;
  std::string confirm_region;
  JsonValue predicate;
};

ArgResult<EvictArgs> decode_evict_args(const json::JsonObject& args) {
  EvictArgs out;
  std::optional<Policy> policy;
  std::vector<const json::JsonMember*> set_aside;
  for (const json::JsonMember& member : args.members()) {
    if (member.first != "policy") {
      set_aside.push_back(&member);
      continue;
    }
    if (!member.second.is_string()) return fail(invalid_type(member.second, "variant identifier"));
    const std::string& tag = member.second.as_string();
    for (size_t i = 0; i < std::size(kTags); ++i)
      if (kTags[i] == tag) policy = static_cast<Policy>(i);
    if (!policy) return fail(unknown_variant(tag, kTags));
  }
  if (!policy) return fail(missing_field("policy"));
  out.policy = *policy;
  const std::span<const std::string_view> fields = variant_fields(*policy);
  std::vector<bool> seen(fields.size(), false);
  for (const json::JsonMember* member : set_aside) {
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == member->first) index = i;
    if (index == fields.size()) return fail(unknown_field(member->first, fields));
    seen[index] = true;
    const JsonValue& value = member->second;
    switch (*policy) {
      case Policy::Stale: out.older_than_micros = DZ_TRY(deserialize_safe_integer(value)); break;
      case Policy::Lru: out.keep_fraction = DZ_TRY(deserialize_f32(value)); break;
      case Policy::LowImportance:
        (index == 0 ? out.importance_threshold : out.confidence_threshold) = DZ_TRY(deserialize_f32(value));
        break;
      case Policy::PurgeRegion: out.confirm_region = DZ_TRY(deserialize_string(value)); break;
      case Policy::PredicateMatch:
        if (!value.is_object()) return fail(invalid_type(value, "a map"));
        out.predicate = value;
        break;
      case Policy::Expired: break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return fail(missing_field(fields[i]));
  return out;
}

Result<mem::EvictionPolicy, McpToolError> checked_policy(const ToolContext& context, EvictArgs args) {
  switch (args.policy) {
    case Policy::Stale:
      if (args.older_than_micros < 1) return fail(invalid_arguments("older_than_micros must be positive"));
      return mem::EvictionPolicy::stale(args.older_than_micros);
    case Policy::Lru:
      if (!(std::isfinite(args.keep_fraction) && args.keep_fraction > 0.0f && args.keep_fraction <= 1.0f))
        return fail(invalid_arguments("keep_fraction must be finite and greater than 0 through 1"));
      return mem::EvictionPolicy::lru(args.keep_fraction);
    case Policy::Expired: return mem::EvictionPolicy::expired();
    case Policy::LowImportance:
      if (!std::isfinite(args.importance_threshold) || !std::isfinite(args.confidence_threshold) ||
          args.confidence_threshold < 0.0f || args.confidence_threshold > 1.0f)
        return fail(invalid_arguments("thresholds must be finite and confidence_threshold must be between 0 and 1"));
      return mem::EvictionPolicy::low_importance(args.importance_threshold, args.confidence_threshold);
    case Policy::PurgeRegion:
      if (!context.allow_protected_memory_erasure)
        return fail(invalid_arguments("purge_region is disabled; restart with --allow-protected-memory-erasure"));
      if (args.confirm_region != context.region)
        return fail(invalid_arguments("confirm_region must exactly equal '" + context.region + "'"));
      return mem::EvictionPolicy::purge_region();
    case Policy::PredicateMatch:
      if (args.predicate.as_object().empty())
        return fail(invalid_arguments("predicate must contain at least one property"));
      return mem::EvictionPolicy::predicate_match(std::move(args.predicate));
  }
  return mem::EvictionPolicy::expired();
}

JsonValue branch(std::string_view tag, std::vector<std::pair<const char*, JsonValue>> properties,
                 std::initializer_list<std::string_view> required) {
  JsonValue props = json_object({{"policy", json_object({{"const", json_str(tag)}})}});
  for (auto& [name, schema] : properties) props.as_object().set(name, std::move(schema));
  return object_schema(std::move(props), required);
}

class MemEvictTool final : public McpTool {
 public:
  std::string_view name() const override { return "mem_evict"; }

  ToolDefinition definition() const override {
    auto number = [] { return json_object({{"type", json_str("number")}}); };
    JsonValue keep = number();
    keep.as_object().set("exclusiveMinimum", JsonValue::from_i64(0));
    keep.as_object().set("maximum", JsonValue::from_i64(1));
    JsonValue confidence = number();
    confidence.as_object().set("minimum", JsonValue::from_i64(0));
    confidence.as_object().set("maximum", JsonValue::from_i64(1));
    json::JsonArray branches;
    branches.push_back(branch("stale", {{"older_than_micros", integer_schema(1, kMaxSafeJsonInteger)}},
                              {"policy", "older_than_micros"}));
    branches.push_back(branch("lru", {{"keep_fraction", std::move(keep)}}, {"policy", "keep_fraction"}));
    branches.push_back(branch("expired", {}, {"policy"}));
    branches.push_back(branch("low_importance",
                              {{"importance_threshold", finite_f32_schema()}, {"confidence_threshold", std::move(confidence)}},
                              {"policy", "importance_threshold", "confidence_threshold"}));
    branches.push_back(branch("purge_region",
                              {{"confirm_region", json_object({{"type", json_str("string")},
                                                               {"minLength", JsonValue::from_i64(1)},
                                                               {"description", json_str("must exactly equal the "
                                                                                        "configured region")}})}},
                              {"policy", "confirm_region"}));
    branches.push_back(branch("predicate_match",
                              {{"predicate", json_object({{"type", json_str("object")},
                                                          {"minProperties", JsonValue::from_i64(1)}})}},
                              {"policy", "predicate"}));
    return ToolDefinition{
        "mem_evict",
        "Selectively forget atoms in the configured region. On an encrypted region this is irreversible cryptographic "
        "erasure. `purge_region` also erases immutable atoms and requires both a server opt-in and exact region "
        "confirmation.",
        json_object({{"type", json_str("object")}, {"oneOf", JsonValue::array(std::move(branches))}}),
        ToolAnnotations{false, true, false, false},
        object_schema(json_object({{"removed", integer_schema(0, std::nullopt)}}), {"removed"})};
  }

  Result<JsonValue, McpToolError> call(const ToolContext& context, JsonValue arguments) const override {
    EvictArgs args = DZ_TRY_ARGS(decode_evict_args(arguments.as_object()));
    mem::EvictionPolicy policy = DZ_TRY(checked_policy(context, std::move(args)));
    // The result is a count: atoms of any size can be evicted.
    const WholeAtomReads whole_atoms;
    const uint64_t removed = DZ_TRY_ENGINE(mem::evict(*context.engine, context.region, policy));
    return json_object({{"removed", JsonValue::from_u64(removed)}});
  }
};

}  // namespace

std::unique_ptr<McpTool> make_mem_evict_tool() { return std::make_unique<MemEvictTool>(); }

}  // namespace dz::mcp::memory
