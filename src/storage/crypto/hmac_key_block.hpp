// The key block both HMAC-SHA256 roads pad: a key longer than a block is
// hashed first, a shorter one is zero-filled to the block.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace dz::storage {

inline constexpr size_t kHmacBlock = 64;

inline void hmac_key_block(std::span<const uint8_t> key, uint8_t (&block)[kHmacBlock]) {
  std::memset(block, 0, kHmacBlock);
  if (key.size() > kHmacBlock) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
}

}  // namespace dz::storage
