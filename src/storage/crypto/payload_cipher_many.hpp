// Sealing and opening many variable-length values at once, each under keys
// of its own, in the format of encrypt_payload (payload_cipher.hpp): the
// ciphering is each value's own, and the tags are computed together
// (hmac_keyed_lanes.hpp), which for a batch costs a fraction of tagging the
// values one by one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::storage {

struct PayloadToSeal {
  const DataMacKeys* keys = nullptr;
  uint64_t context = 0;
  std::span<const uint8_t> plaintext;
};

// `sealed[i]` receives what encrypt_payload(*payloads[i].keys,
// payloads[i].context, payloads[i].plaintext) would, for the IV it draws.
void encrypt_payloads(std::span<const PayloadToSeal> payloads, std::span<std::vector<uint8_t>> sealed);

struct PayloadToOpen {
  const DataMacKeys* keys = nullptr;
  uint64_t context = 0;
  std::span<const uint8_t> sealed;
};

// `plain[i]` receives what decrypt_payload(*payloads[i].keys,
// payloads[i].context, payloads[i].sealed) gives: the plaintext, or
// `RegionSealTampered` with no plaintext made.
void decrypt_payloads(std::span<const PayloadToOpen> payloads,
                      std::span<Result<std::vector<uint8_t>, StorageError>> plain);

}  // namespace dz::storage
