// Feeds a hasher through a buffer. A leaf's digest input arrives in many
// small pieces (a length, a key, a kind byte, a value per cell); handed over
// one by one they are hashed a block at a time, while runs of whole chunks
// are hashed many blocks at once. The digest is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/hash.hpp"

namespace dz::txn {

class DigestFeed {
 public:
  // Holds a whole page body with its cells' framing in nearly every case.
  static constexpr size_t kSize = 16384;
  // The feed's buffer, the caller's: a feed on the stack, or one of several
  // kept for inputs hashed together afterwards (`held`).
  struct Buffer {
    alignas(64) uint8_t bytes[kSize];
  };

  DigestFeed(Blake3& hasher, Buffer& buffer) : hasher_(hasher), buf_(buffer.bytes) {}
  DigestFeed(const DigestFeed&) = delete;
  DigestFeed& operator=(const DigestFeed&) = delete;

  void update(const void* data, size_t len) {
    if (len > kSize - used_) {
      flush();
      if (len >= kSize) {
        handed_ = true;
        hasher_.update(data, len);
        return;
      }
    }
    std::memcpy(buf_ + used_, data, len);
    used_ += len;
  }
  void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }

  // Room for `len` bytes (at most kSize) written in place, then handed over
  // with `wrote(len)`: one call for a piece made of several small ones.
  uint8_t* room(size_t len) {
    if (len > kSize - used_) flush();
    return buf_ + used_;
  }
  void wrote(size_t len) { used_ += len; }
  // The free room of the buffer (what `room` leaves without handing over).
  size_t room_left() const { return kSize - used_; }

  // Everything fed so far reaches the hasher; returns it.
  Blake3& flush() {
    if (used_ != 0) {
      handed_ = true;
      hasher_.update(buf_, used_);
    }
    used_ = 0;
    return hasher_;
  }

  // Everything fed, while none of it has reached the hasher (a leaf's input
  // nearly always): for hashing it beside other inputs held whole.
  std::optional<std::span<const uint8_t>> held() const {
    if (handed_) return std::nullopt;
    return std::span<const uint8_t>(buf_, used_);
  }

  // The digest of everything fed. While all of it is still in the buffer
  // (a leaf's input nearly always is), it is hashed in one pass whose
  // chunks go side by side, which the hasher's update does not do for an
  // input that is not a power of two chunks long. Requires: the hasher is a
  // plain one (`Blake3()`), given nothing but through this feed.
  Blake3Digest plain_digest() {
    if (!handed_) return blake3(buf_, used_);
    return flush().finalize();
  }

 private:
  Blake3& hasher_;
  uint8_t* const buf_;
  size_t used_ = 0;
  bool handed_ = false;  // the hasher has been given bytes
};

}  // namespace dz::txn
