#include "mcp/server/memory/remember_args.hpp"

#include <cmath>

#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/white_space.hpp"
#include "mcp/server/memory/number_text.hpp"
#include "mcp/server/memory/schemas.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

// A time is a safe integer or null; any number the rule refuses gets the
// nullable wording.
ArgResult<std::optional<int64_t>> decode_time(const JsonValue& value) {
  return deserialize_optional_safe_integer(value);
}

// Sets one atom property; false when `key` names none of the eight.
ArgResult<bool> decode_atom_property(AtomArgs& atom, bool& saw_text, std::string_view key, const JsonValue& value) {
  if (key == "text") {
    atom.text = DZ_TRY(deserialize_string(value));
    saw_text = true;
  } else if (key == "kind") {
    atom.kind = DZ_TRY(deserialize_string(value));
  } else if (key == "payload") {
    if (!value.is_null()) atom.payload = copy_free_form(value);
  } else if (key == "importance") {
    if (!value.is_null()) atom.importance = DZ_TRY(deserialize_f32(value));
  } else if (key == "confidence") {
    if (!value.is_null()) atom.confidence = DZ_TRY(deserialize_f32(value));
  } else if (key == "expires_at") {
    atom.expires_at = DZ_TRY(decode_time(value));
  } else if (key == "created_at") {
    atom.created_at = DZ_TRY(decode_time(value));
  } else if (key == "immutable") {
    atom.immutable = DZ_TRY(deserialize_bool(value));
  } else {
    return false;
  }
  return true;
}

// Stages two and three over the members the record did not claim.
ArgResult<AtomArgs> decode_set_aside(const std::vector<const json::JsonMember*>& set_aside) {
  AtomArgs atom;
  bool saw_text = false;
  const json::JsonMember* stray = nullptr;
  for (const json::JsonMember* member : set_aside) {
    const bool known = DZ_TRY(decode_atom_property(atom, saw_text, member->first, member->second));
    if (!known && stray == nullptr) stray = member;
  }
  if (!saw_text) return fail(missing_field("text"));
  if (stray != nullptr) return fail("unknown field `" + stray->first + "`");
  return atom;
}

size_t scalar_count(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

ArgResult<mem::AtomInput> AtomArgs::into_atom_input() && {
  if (is_blank(text)) return fail(ArgError("text must not be empty"));
  if (is_blank(kind)) return fail(ArgError("kind must not be empty"));
  if (importance && !std::isfinite(*importance)) return fail(ArgError("importance must be finite"));
  if (confidence && !(std::isfinite(*confidence) && *confidence >= 0.0f && *confidence <= 1.0f))
    return fail(ArgError("confidence must be finite and between 0 and 1"));
  if (expires_at && *expires_at < 0) return fail(ArgError("expires_at must be non-negative"));
  mem::AtomInput input;
  input.kind = std::move(kind);
  input.text = std::move(text);
  input.payload = payload ? std::move(*payload) : JsonValue::null();
  input.importance = importance.value_or(0.0f);
  input.confidence = confidence.value_or(1.0f);
  input.created_at = created_at;
  input.expires_at = expires_at;
  input.immutable = immutable;
  return input;
}

ArgResult<RememberArgs> decode_remember_args(const json::JsonObject& args) {
  RememberArgs out;
  std::vector<const json::JsonMember*> set_aside;
  for (const json::JsonMember& member : args.members()) {
    const auto& [key, value] = member;
    if (key == "idempotency_key") {
      out.idempotency_key = DZ_TRY(deserialize_optional_string(value));
    } else if (key == "sources") {
      out.sources = DZ_TRY(deserialize_atom_ids(value));
    } else if (key == "evidence") {
      if (!value.is_null()) out.evidence = copy_free_form(value);
    } else {
      set_aside.push_back(&member);
    }
  }
  out.atom = DZ_TRY(decode_set_aside(set_aside));
  return out;
}

ArgResult<KeyedAtomArgs> decode_keyed_atom_args(const json::JsonObject& args) {
  KeyedAtomArgs out;
  bool saw_key = false;
  std::vector<const json::JsonMember*> set_aside;
  for (const json::JsonMember& member : args.members()) {
    if (member.first == "idempotency_key") {
      out.idempotency_key = DZ_TRY(deserialize_string(member.second));
      saw_key = true;
    } else {
      set_aside.push_back(&member);
    }
  }
  if (!saw_key) return fail(missing_field("idempotency_key"));
  out.atom = DZ_TRY(decode_set_aside(set_aside));
  return out;
}

ArgResult<void> validate_idempotency_key(std::string_view key) {
  if (is_blank(key)) return fail(ArgError("idempotency_key must not be empty"));
  if (scalar_count(key) > kMaxIdempotencyKeyChars) return fail(ArgError("idempotency_key must be at most 256 characters"));
  return {};
}

json::JsonObject atom_properties_schema() {
  auto string_schema = [](std::string_view description) {
    return json_object({{"type", json_str("string")}, {"minLength", JsonValue::from_i64(1)}, {"description", json_str(description)}});
  };
  JsonValue unit = json_object(
      {{"type", json_str("number")}, {"minimum", JsonValue::from_i64(0)}, {"maximum", JsonValue::from_i64(1)}});
  JsonValue properties = json_object({
      {"text", string_schema("the content to remember")},
      {"kind", string_schema("atom kind (default 'fact')")},
      {"payload", json_object({{"description", json_str("arbitrary JSON stored with the atom")}})},
      {"importance", nullable_schema(finite_f32_schema())},
      {"confidence", nullable_schema(described(std::move(unit), "confidence 0..1 (default 1)"))},
      {"expires_at", nullable_schema(described(integer_schema(0, kMaxSafeJsonInteger),
                                               "TTL: epoch micros after which the atom is stale"))},
      {"created_at", nullable_schema(described(integer_schema(-kMaxSafeJsonInteger, kMaxSafeJsonInteger),
                                               "signed event time in Unix epoch micros (default: current time)"))},
      {"immutable", json_object({{"type", json_str("boolean")},
                                 {"description", json_str("protect from eviction except purge_region (default false)")}})},
  });
  return std::move(properties.as_object());
}

}  // namespace dz::mcp::memory
