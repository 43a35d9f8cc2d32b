// HMAC-SHA256 under the audit key: the tag that chains each audit entry to the
// one before it, and the tag that authenticates a rotation record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_mac_ctx_st;

namespace dz::core::audit {

using AuditKey = std::array<uint8_t, 32>;
using ChainValue = std::array<uint8_t, 32>;

// A keyed HMAC state prepared once and copied for every tag, so that walking
// a long chain does not repeat the key schedule per entry.
class ChainMac {
 public:
  explicit ChainMac(const AuditKey& key);
  ~ChainMac();
  ChainMac(const ChainMac&) = delete;
  ChainMac& operator=(const ChainMac&) = delete;

  ChainValue tag(const ChainValue& previous, std::span<const uint8_t> covered) const;
  bool matches(const ChainValue& previous, std::span<const uint8_t> covered, std::span<const uint8_t> stored) const;

 private:
  evp_mac_ctx_st* keyed_;
};

// Tag of an entry: HMAC(key, previous chain value || covered bytes).
ChainValue chain_tag(const AuditKey& key, const ChainValue& previous,
                     std::span<const uint8_t> covered);

// True when `stored` is the right tag for the entry; compared in constant time.
bool chain_tag_matches(const AuditKey& key, const ChainValue& previous,
                       std::span<const uint8_t> covered, std::span<const uint8_t> stored);

// Plain HMAC-SHA256 of one message (rotation records).
ChainValue audit_hmac(const AuditKey& key, std::span<const uint8_t> message);

// Equality of two 32-byte tags examining every byte.
bool tags_equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace dz::core::audit
