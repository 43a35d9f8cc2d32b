// The low-level SHA-256 interface is deprecated in OpenSSL 3 but still
// shipped; it exposes the chaining value the lanes start from.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "storage/crypto/hmac_lanes.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "storage/crypto/hmac_key_block.hpp"
#include "storage/crypto/sha256_batch.hpp"
#include "storage/crypto/sha256_interleaved.hpp"

namespace dz::storage {

namespace {

using sha256_batch::kMaxWidth;
using sha256_interleaved::kStreams;
constexpr size_t kBlock = kHmacBlock;

// The inner hashes of a pair of messages, `tail` bytes each after the keyed
// block (the prefix's partial block `pending` included), from `state`: only
// the first block, where the prefix and head end, and the padded end are
// copied; the whole blocks between are hashed where they lie in the body,
// so a page's 8 KiB is not copied first. A pair of one message hashes it
// twice. Requires: sha256_interleaved::available(), `tail` >= kBlock, and
// every head ends inside the first block.
void pair_inner_in_place(uint32_t* state, std::span<const HmacLanes::Parts> pair, std::span<const uint8_t> pending,
                         uint64_t hashed, size_t tail) {
  const size_t middle = (tail - kBlock) / kBlock;
  const size_t rest = (tail - kBlock) % kBlock;
  const size_t end_blocks = (rest + 1 + 8 + kBlock - 1) / kBlock;
  uint8_t first[kStreams][kBlock];
  uint8_t end[kStreams][2 * kBlock];
  const uint8_t* firsts[kStreams];
  const uint8_t* middles[kStreams];
  const uint8_t* ends[kStreams];
  for (size_t j = 0; j < kStreams; ++j) {
    const HmacLanes::Parts& p = pair[j < pair.size() ? j : 0];
    const size_t lead = pending.size() + p.head.size();
    if (!pending.empty()) std::memcpy(first[j], pending.data(), pending.size());
    if (!p.head.empty()) std::memcpy(first[j] + pending.size(), p.head.data(), p.head.size());
    std::memcpy(first[j] + lead, p.body.data(), kBlock - lead);
    firsts[j] = first[j];
    middles[j] = p.body.data() + (kBlock - lead);
    uint8_t* e = end[j];
    if (rest != 0) std::memcpy(e, middles[j] + middle * kBlock, rest);
    e[rest] = 0x80;
    std::fill(e + rest + 1, e + end_blocks * kBlock - 8, 0);
    store_be64(e + end_blocks * kBlock - 8, (hashed + tail) * 8);
    ends[j] = e;
  }
  sha256_interleaved::compress_rows(state, firsts, 1);
  sha256_interleaved::compress_rows(state, middles, middle);
  sha256_interleaved::compress_rows(state, ends, end_blocks);
}

}  // namespace

HmacLanes::HmacLanes(std::span<const uint8_t> key, std::span<const uint8_t> prefix) : one_by_one_(key) {
  one_by_one_.update(prefix);
  uint8_t block[kBlock];
  hmac_key_block(key, block);
  uint8_t pad[kBlock];
  SHA256_CTX inner, outer;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, kBlock);
  const size_t whole = prefix.size() / kBlock * kBlock;
  if (whole != 0) SHA256_Update(&inner, prefix.data(), whole);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, kBlock);
  for (size_t w = 0; w < 8; ++w) {
    inner_[w] = inner.h[w];
    outer_[w] = outer.h[w];
  }
  pending_len_ = prefix.size() - whole;
  if (pending_len_ != 0) std::memcpy(pending_, prefix.data() + whole, pending_len_);
  hashed_ = kBlock + whole;
  secure_zero(&inner, sizeof inner);
  secure_zero(&outer, sizeof outer);
  secure_zero(block, sizeof block);
  secure_zero(pad, sizeof pad);
}

HmacLanes::~HmacLanes() {
  secure_zero(inner_, sizeof inner_);
  secure_zero(outer_, sizeof outer_);
  secure_zero(pending_, sizeof pending_);
}

void HmacLanes::tag_many(std::span<const Parts> messages, std::span<Tag32> tags) const {
  const size_t n = std::min(messages.size(), tags.size());
  auto tag_alone = [&](size_t i) {
    tags[i] = HmacSha256(one_by_one_).update(messages[i].head).update(messages[i].body).finalize();
  };
  bool together = sha256_batch::width_for(n) != 0;
  const size_t length = n == 0 ? 0 : messages[0].head.size() + messages[0].body.size();
  for (size_t i = 0; together && i < n; ++i) together = messages[i].head.size() + messages[i].body.size() == length;
  if (!together) {
    for (size_t i = 0; i < n; ++i) tag_alone(i);
    return;
  }
  // Each stream's padded tail: the prefix's partial block, the message, the
  // padding and the bit length. Kept per thread: a batch of page tags
  // needs about 130 KiB, which a fresh allocation would map and fault in
  // anew every time.
  static thread_local std::vector<uint8_t> buffer;
  const size_t tail = pending_len_ + length;
  // Pairs hash the bodies' whole blocks where they lie when every head ends
  // inside the first block, as a page frame's four-byte id does.
  size_t longest_head = 0;
  for (size_t i = 0; i < n; ++i) longest_head = std::max(longest_head, messages[i].head.size());
  const bool in_place = tail >= kBlock && pending_len_ + longest_head < kBlock;
  const size_t stride = (tail + 1 + 8 + kBlock - 1) / kBlock * kBlock;
  if (buffer.size() < kMaxWidth * stride) buffer.resize(kMaxWidth * stride);
  // As many streams as the batch's first group, its widest, hashes at once.
  const size_t streams = sha256_batch::width_for(n);
  for (size_t j = 0; j < streams; ++j) {
    uint8_t* lane = buffer.data() + j * stride;
    std::memcpy(lane, pending_, pending_len_);
    lane[tail] = 0x80;
    std::fill(lane + tail + 1, lane + stride - 8, 0);
    store_be64(lane + stride - 8, (hashed_ + tail) * 8);
  }
  // Word w of stream j's chaining value at `state[w * width + j]`.
  uint32_t state[8 * kMaxWidth];
  uint8_t outer_blocks[kMaxWidth][kBlock];
  for (size_t first = 0; first < n;) {
    // The group's road by its own size: the last few of a batch may go in
    // a narrower one, or alone.
    const size_t width = sha256_batch::width_for(n - first);
    if (width == 0) {
      for (size_t i = first; i < n; ++i) tag_alone(i);
      break;
    }
    const size_t m = std::min(width, n - first);
    uint32_t offsets[kMaxWidth];
    for (size_t w = 0; w < 8; ++w) std::fill_n(state + w * width, width, inner_[w]);
    if (width == kStreams && in_place) {
      pair_inner_in_place(state, messages.subspan(first, m), std::span<const uint8_t>(pending_, pending_len_), hashed_,
                          tail);
    } else {
      for (size_t j = 0; j < width; ++j) {
        // Streams without a message of their own hash the first one again.
        offsets[j] = static_cast<uint32_t>((j < m ? j : 0) * stride);
        if (j >= m) continue;
        const Parts& p = messages[first + j];
        uint8_t* at = buffer.data() + j * stride + pending_len_;
        if (!p.head.empty()) std::memcpy(at, p.head.data(), p.head.size());
        if (!p.body.empty()) std::memcpy(at + p.head.size(), p.body.data(), p.body.size());
      }
      sha256_batch::compress(width, state, buffer.data(), offsets, stride / kBlock);
    }
    // The outer hash: its keyed block, then one block holding the 32-byte
    // inner digest and the padding for 96 bytes.
    for (size_t j = 0; j < width; ++j) {
      uint8_t* block = outer_blocks[j];
      for (size_t w = 0; w < 8; ++w) store_be32(block + 4 * w, state[w * width + j]);
      std::fill(block + 32, block + kBlock, 0);
      block[32] = 0x80;
      store_be64(block + kBlock - 8, (kBlock + 32) * 8);
      offsets[j] = static_cast<uint32_t>(j * kBlock);
    }
    for (size_t w = 0; w < 8; ++w) std::fill_n(state + w * width, width, outer_[w]);
    sha256_batch::compress(width, state, &outer_blocks[0][0], offsets, 1);
    for (size_t j = 0; j < m; ++j) {
      for (size_t w = 0; w < 8; ++w) store_be32(tags[first + j].data() + 4 * w, state[w * width + j]);
    }
    first += m;
  }
  secure_zero(state, sizeof state);
  secure_zero(outer_blocks, sizeof outer_blocks);
}

}  // namespace dz::storage
