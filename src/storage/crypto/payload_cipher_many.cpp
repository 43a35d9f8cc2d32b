#include "storage/crypto/payload_cipher_many.hpp"

#include <algorithm>
#include <cstring>

#include "base/le.hpp"
#include "storage/crypto/hmac_keyed_lanes.hpp"
#include "storage/crypto/payload_cipher.hpp"

namespace dz::storage {

void encrypt_payloads(std::span<const PayloadToSeal> payloads, std::span<std::vector<uint8_t>> sealed) {
  const size_t n = std::min(payloads.size(), sealed.size());
  // Each tag covers the context, then the IV and ciphertext, which lie
  // next to each other in the sealed value.
  std::vector<uint8_t> contexts(8 * n);
  std::vector<KeyedMessage> messages(n);
  for (size_t i = 0; i < n; ++i) {
    const PayloadToSeal& p = payloads[i];
    std::vector<uint8_t>& out = sealed[i];
    encrypt_payload_untagged(*p.keys, p.plaintext, out);
    store_u64(contexts.data() + 8 * i, p.context);
    messages[i] = KeyedMessage{p.keys->mac_key.span(), std::span<const uint8_t>(contexts.data() + 8 * i, 8),
                               std::span<const uint8_t>(out.data(), 16 + p.plaintext.size())};
  }
  std::vector<Tag32> tags(n);
  hmac_sha256_each(messages, tags);
  for (size_t i = 0; i < n; ++i) std::memcpy(sealed[i].data() + sealed[i].size() - 32, tags[i].data(), 32);
}

}  // namespace dz::storage
