#include "core/audit/chain_mac.hpp"

#include "storage/crypto/keys.hpp"

namespace dz::core::audit {

ChainValue ChainMac::tag(const ChainValue& previous, std::span<const uint8_t> covered) const {
  storage::HmacSha256 state = keyed_;
  state.update(previous);
  return state.update_finalize(covered);
}

bool ChainMac::matches(const ChainValue& previous, std::span<const uint8_t> covered,
                       std::span<const uint8_t> stored) const {
  return tag_equals(tag(previous, covered), stored);
}

ChainValue chain_tag(const AuditKey& key, const ChainValue& previous, std::span<const uint8_t> covered) {
  return ChainMac(key).tag(previous, covered);
}

bool chain_tag_matches(const AuditKey& key, const ChainValue& previous, std::span<const uint8_t> covered,
                       std::span<const uint8_t> stored) {
  return ChainMac(key).matches(previous, covered, stored);
}

ChainValue audit_hmac(const AuditKey& key, std::span<const uint8_t> message) {
  return storage::hmac_sha256_raw(key.span(), message);
}

bool tag_equals(const ChainValue& computed, std::span<const uint8_t> stored) {
  if (stored.size() != computed.size()) return false;
  return storage::tags_equal_ct(computed, stored.first<32>());
}

}  // namespace dz::core::audit
