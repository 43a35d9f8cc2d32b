// HMAC-SHA256 tags of many messages, each under a key of its own and of any
// length, hashed side by side in the streams of the road sha256_batch.hpp
// chooses (vector lanes, or pairs interleaved with the SHA instructions):
// each stream starts from its own key's padded block, and a stream whose
// message is done takes the next one, so messages of unequal length keep
// every stream busy. For writers that seal a batch of values under
// per-value keys (a batch of atoms). The tags are those of HmacSha256 one
// by one, which is what a batch too small for any road runs.
#pragma once

#include <cstdint>
#include <span>

#include "storage/crypto/hmac.hpp"

namespace dz::storage {

// A message in two pieces (a short head, then the body) and its key.
struct KeyedMessage {
  std::span<const uint8_t> key;
  std::span<const uint8_t> head;
  std::span<const uint8_t> body;
};

// `tags[i]` is the HMAC-SHA256 of `messages[i]` under its key.
void hmac_sha256_each(std::span<const KeyedMessage> messages, std::span<Tag32> tags);

// The same, always side by side in the widest road the processor has,
// whatever the batch's size; one by one where it has none. For tests and
// for measuring where the roads start to pay.
void hmac_sha256_each_in_lanes(std::span<const KeyedMessage> messages, std::span<Tag32> tags);

}  // namespace dz::storage
