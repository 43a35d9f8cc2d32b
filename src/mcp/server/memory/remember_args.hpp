// The description of one atom to store, shared by mem_remember (its keys sit
// in the argument object beside idempotency_key, sources and evidence) and
// mem_remember_batch (one object per entry beside its idempotency_key).
//
// Decoding runs in three stages, so faults are not reported purely in key
// order: the record's own keys as they come, then the eight atom properties
// set aside, then a stray key (named without a list of accepted names).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "mcp/server/memory/arg_decoding.hpp"
#include "mem/atoms/atom_input.hpp"

namespace dz::mcp::memory {

inline constexpr size_t kMaxIdempotencyKeyChars = 256;

struct AtomArgs {
  std::string text;
  std::string kind = "fact";
  std::optional<json::JsonValue> payload;
  std::optional<float> importance;
  std::optional<float> confidence;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> created_at;
  bool immutable = false;

  // The checks on text, kind, importance, confidence and expiry, then the
  // engine's input.
  ArgResult<mem::AtomInput> into_atom_input() &&;
};

struct RememberArgs {
  AtomArgs atom;
  std::optional<std::string> idempotency_key;
  std::vector<int64_t> sources;
  std::optional<json::JsonValue> evidence;
};

struct KeyedAtomArgs {
  AtomArgs atom;
  std::string idempotency_key;
};

ArgResult<RememberArgs> decode_remember_args(const json::JsonObject& args);
ArgResult<KeyedAtomArgs> decode_keyed_atom_args(const json::JsonObject& args);

ArgResult<void> validate_idempotency_key(std::string_view key);

// The eight property schemas, keyed by property name.
json::JsonObject atom_properties_schema();

}  // namespace dz::mcp::memory
