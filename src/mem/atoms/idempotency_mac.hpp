// The two digests of an idempotency-keyed write. The key itself is never
// stored: a record keeps the key MAC of (kind, key) and the request MAC of
// the whole request that bound it. Both are BLAKE3 over a framed message
// (every length and count a u64 little-endian), keyed with the region's
// identity MAC key in encrypted regions and plain elsewhere, rendered as 64
// lowercase hex digits. Messages hold atom content and are wiped after use.
//
// Key MAC message:     len 21 | key label | len | kind | len | key
// Request MAC message: len 21 | request label | len 64 | key MAC hex | len |
//   kind | len | text | len | payload JSON | importance f32 | confidence f32 |
//   created_at (0, or 1 + i64) | expires_at (same) | immutable u8 |
//   embedding (0, or 1 + count + f32s) | source count | sources i64 ascending |
//   len | evidence JSON (len 0 without evidence)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/error/memory_error.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

inline constexpr std::string_view kIdempotencyKeyLabel = "dz:idempotency-key:v1";
inline constexpr std::string_view kIdempotencyRequestLabel = "dz:idempotency-req:v2";

// BLAKE3 (keyed when a key is given) of the message, as 64 hex digits.
std::string mac_hex(const storage::Key32* key, std::span<const uint8_t> message);

std::string idempotency_key_mac(const storage::Key32* identity_key, std::string_view kind, std::string_view key);

// `sources` ascending without duplicates; "evidence_ref not serializable: {}".
Result<std::string, MemoryError> idempotency_request_mac(const storage::Key32* identity_key,
                                                         std::string_view key_mac, const AtomInput& atom,
                                                         std::string_view payload_json,
                                                         std::span<const int64_t> sources,
                                                         const json::JsonValue* evidence);

}  // namespace dz::mem
