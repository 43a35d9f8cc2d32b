// HMAC-SHA256 under the audit key: the tag that chains each audit entry to the
// one before it, and the tag that authenticates a rotation record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/secure.hpp"
#include "storage/crypto/hmac.hpp"

namespace dz::core::audit {

// The third of the database's derived keys; wiped when released.
using AuditKey = SecretKey<32>;
using ChainValue = std::array<uint8_t, 32>;

// A keyed HMAC state prepared once and copied for every tag, so that walking
// a long chain does not repeat the key schedule per entry.
class ChainMac {
 public:
  explicit ChainMac(const AuditKey& key) : keyed_(key.span()) {}

  ChainValue tag(const ChainValue& previous, std::span<const uint8_t> covered) const;
  // Compared in constant time.
  bool matches(const ChainValue& previous, std::span<const uint8_t> covered, std::span<const uint8_t> stored) const;

 private:
  storage::HmacSha256 keyed_;
};

// Tag of an entry: HMAC(key, previous chain value || covered bytes).
ChainValue chain_tag(const AuditKey& key, const ChainValue& previous, std::span<const uint8_t> covered);

// True when `stored` is the right tag for the entry; compared in constant time.
bool chain_tag_matches(const AuditKey& key, const ChainValue& previous, std::span<const uint8_t> covered,
                       std::span<const uint8_t> stored);

// Plain HMAC-SHA256 of one message (rotation records).
ChainValue audit_hmac(const AuditKey& key, std::span<const uint8_t> message);

// Constant-time equality of a computed tag and stored bytes (unequal when the
// stored bytes are not 32 long).
bool tag_equals(const ChainValue& computed, std::span<const uint8_t> stored);

}  // namespace dz::core::audit
