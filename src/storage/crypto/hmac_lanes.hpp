// HMAC-SHA256 tags of many messages of one length under one key, computed
// side by side where the processor allows (sixteen in vector lanes, or
// pairs interleaved with the SHA instructions: see sha256_batch.hpp) and
// one by one elsewhere; the tags are the same either way. For writers that
// seal pages in batches.
#pragma once

#include <cstdint>
#include <span>

#include "storage/crypto/hmac.hpp"

namespace dz::storage {

class HmacLanes {
 public:
  // The keyed state with `prefix` already absorbed.
  HmacLanes(std::span<const uint8_t> key, std::span<const uint8_t> prefix);
  HmacLanes(const HmacLanes&) = delete;
  HmacLanes& operator=(const HmacLanes&) = delete;
  ~HmacLanes();

  // A message in two pieces: a short head, then the body.
  struct Parts {
    std::span<const uint8_t> head;
    std::span<const uint8_t> body;
  };
  // `tags[i]` is the tag of the prefix followed by `messages[i]`.
  void tag_many(std::span<const Parts> messages, std::span<Tag32> tags) const;

 private:
  HmacSha256 one_by_one_;
  // The chaining values after the keyed blocks (and the prefix's whole
  // blocks), the prefix bytes of its last partial block, and the length
  // hashed so far.
  uint32_t inner_[8] = {};
  uint32_t outer_[8] = {};
  uint8_t pending_[64] = {};
  size_t pending_len_ = 0;
  uint64_t hashed_ = 0;
};

}  // namespace dz::storage
