// The sync key as users exchange it: 32 bytes written as 44 characters of
// standard base64 with canonical "=" padding. Decoding is strict (no
// whitespace, no missing or extra padding, no non-zero trailing bits) so
// that one key has exactly one text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secure.hpp"

namespace dz::sync {

using SyncKey = SecretKey<32>;

// The decoder's reason on failure ("Invalid padding").
Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);
std::string base64_encode(const uint8_t* data, size_t len);

// "invalid sync key: {reason}" on failure.
Result<SyncKey, std::string> decode_sync_key(std::string_view text);
// 32 fresh bytes from the system's random source, as their base64 text.
Result<std::string, std::string> generate_sync_key_text();

}  // namespace dz::sync
