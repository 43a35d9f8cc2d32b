// HMAC-SHA256 as a plain value: the inner and outer hash states are keyed
// once and then copied for every message, so tagging a page costs only the
// compression of its own blocks and nothing is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dz::storage {

using Tag32 = std::array<uint8_t, 32>;

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  HmacSha256(const HmacSha256&);
  HmacSha256& operator=(const HmacSha256&);
  ~HmacSha256();

  HmacSha256& update(const void* data, size_t len);
  HmacSha256& update(std::span<const uint8_t> b) { return update(b.data(), b.size()); }
  // The tag of everything absorbed so far; the state itself is left as it was.
  Tag32 finalize() const;
  // A copy of the state that absorbs `data` and is finalised.
  Tag32 update_finalize(std::span<const uint8_t> data) const;

 private:
  // Two SHA256_CTX values; kept opaque so this header stays free of libcrypto.
  alignas(8) unsigned char inner_[112];
  alignas(8) unsigned char outer_[112];
};

// One-shot HMAC-SHA256.
Tag32 hmac_sha256_raw(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace dz::storage
