// Request ids as the server keys them. Responses echo an id exactly as it was
// received; the key only decides which in-flight requests collide, so the
// numbers 7, 7.0 and 7e0 are one request while 7 and "7" are two.
#pragma once

#include <optional>
#include <string>

#include "json/json_value.hpp"

namespace dz::mcp {

struct RequestIdKey {
  enum class Kind : uint8_t { String, Number };
  Kind kind;
  std::string text;

  bool operator==(const RequestIdKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const RequestIdKey& k) {
    return H::combine(std::move(h), k.kind, k.text);
  }
};

// The key of an id value: a string; an integer literal within the 64-bit
// ranges; any other integral number within +-(2^53 - 1). Nothing for every
// other value (the message has no usable id).
std::optional<RequestIdKey> request_id_key(const json::JsonValue& id);

// The id to answer a message with: its "id" member as received when the
// message is an object and that id has a key; null otherwise.
json::JsonValue response_id_of(const json::JsonValue& message);

}  // namespace dz::mcp
