#include "storage/crypto/hmac_keyed_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "storage/crypto/hmac_key_block.hpp"
#include "storage/crypto/sha256_batch.hpp"

namespace dz::storage {

namespace {

using sha256_batch::kMaxWidth;
constexpr size_t kBlock = kHmacBlock;
constexpr size_t kIdle = SIZE_MAX;

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void tag_alone(const KeyedMessage& m, Tag32& tag) {
  tag = HmacSha256(m.key).update(m.head).update(m.body).finalize();
}

// Where a message's blocks lie in the batch's buffer: the inner hash (the
// key's inner pad, then the message padded to whole blocks) and the outer
// hash (the key's outer pad, then the inner digest padded).
struct Streams {
  size_t inner = 0;
  size_t inner_blocks = 0;
  size_t outer = 0;
};

// Lays out every message's two streams in `buffer`.
std::vector<Streams> lay_out(std::span<const KeyedMessage> messages, std::vector<uint8_t>& buffer) {
  std::vector<Streams> streams(messages.size());
  size_t size = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const size_t length = messages[i].head.size() + messages[i].body.size();
    streams[i].inner = size;
    streams[i].inner_blocks = 1 + (length + 1 + 8 + kBlock - 1) / kBlock;
    streams[i].outer = size + streams[i].inner_blocks * kBlock;
    size = streams[i].outer + 2 * kBlock;
  }
  if (buffer.size() < size) buffer.resize(size);
  for (size_t i = 0; i < messages.size(); ++i) {
    const KeyedMessage& m = messages[i];
    const Streams& s = streams[i];
    uint8_t key_block[kBlock];
    hmac_key_block(m.key, key_block);
    uint8_t* inner = buffer.data() + s.inner;
    uint8_t* outer = buffer.data() + s.outer;
    for (size_t k = 0; k < kBlock; ++k) {
      inner[k] = key_block[k] ^ 0x36;
      outer[k] = key_block[k] ^ 0x5c;
    }
    secure_zero(key_block, sizeof key_block);
    uint8_t* at = inner + kBlock;
    if (!m.head.empty()) std::memcpy(at, m.head.data(), m.head.size());
    if (!m.body.empty()) std::memcpy(at + m.head.size(), m.body.data(), m.body.size());
    const size_t length = m.head.size() + m.body.size();
    uint8_t* end = inner + s.inner_blocks * kBlock;
    at[length] = 0x80;
    std::fill(at + length + 1, end - 8, 0);
    store_be64(end - 8, (kBlock + length) * 8);
    uint8_t* digest_block = outer + kBlock;
    std::fill(digest_block + 32, digest_block + kBlock, 0);
    digest_block[32] = 0x80;
    store_be64(digest_block + kBlock - 8, (kBlock + 32) * 8);
  }
  return streams;
}

// The lanes' work: each lane hashes one stream at a time, from the
// initial state; the lanes all step by the fewest blocks any of them has
// left, and a lane that finishes a stream moves on (inner, then outer,
// then the next message's inner).
class Schedule {
 public:
  Schedule(std::span<const Streams> streams, uint8_t* buffer, std::span<Tag32> tags, size_t width)
      : streams_(streams), buffer_(buffer), tags_(tags), width_(width) {}

  void run() {
    for (size_t j = 0; j < width_; ++j) start_next(j);
    while (active_ != 0) {
      size_t step = SIZE_MAX;
      for (size_t j = 0; j < width_; ++j) {
        if (lanes_[j].message != kIdle) step = std::min(step, lanes_[j].left);
      }
      uint32_t offsets[kMaxWidth];
      for (size_t j = 0; j < width_; ++j) {
        // An idle lane hashes the buffer's first blocks, which every
        // stream's length covers, and its result is dropped.
        offsets[j] = lanes_[j].message == kIdle ? 0 : static_cast<uint32_t>(lanes_[j].at);
      }
      sha256_batch::compress(width_, state_, buffer_, offsets, step);
      for (size_t j = 0; j < width_; ++j) {
        Lane& lane = lanes_[j];
        if (lane.message == kIdle) continue;
        lane.at += step * kBlock;
        lane.left -= step;
        if (lane.left != 0) continue;
        if (!lane.outer) {
          store_digest(j, buffer_ + streams_[lane.message].outer + kBlock);
          begin(j, lane.message, streams_[lane.message].outer, 2, true);
        } else {
          store_digest(j, tags_[lane.message].data());
          start_next(j);
        }
      }
    }
    secure_zero(state_, sizeof state_);
  }

 private:
  struct Lane {
    size_t message = kIdle;
    size_t at = 0;
    size_t left = 0;
    bool outer = false;
  };

  void begin(size_t j, size_t message, size_t at, size_t blocks, bool outer) {
    lanes_[j] = Lane{message, at, blocks, outer};
    for (size_t w = 0; w < 8; ++w) state_[w * width_ + j] = kInitialState[w];
  }

  void start_next(size_t j) {
    if (next_ == streams_.size()) {
      if (lanes_[j].message != kIdle) --active_;
      lanes_[j].message = kIdle;
      return;
    }
    if (lanes_[j].message == kIdle) ++active_;
    const size_t m = next_++;
    begin(j, m, streams_[m].inner, streams_[m].inner_blocks, false);
  }

  void store_digest(size_t j, uint8_t* out) const {
    for (size_t w = 0; w < 8; ++w) store_be32(out + 4 * w, state_[w * width_ + j]);
  }

  std::span<const Streams> streams_;
  uint8_t* buffer_;
  std::span<Tag32> tags_;
  size_t width_;
  Lane lanes_[kMaxWidth];
  // Word w of lane j's chaining value at `state_[w * width_ + j]`.
  uint32_t state_[8 * kMaxWidth] = {};
  size_t next_ = 0;
  size_t active_ = 0;
};

// The tags of `messages` in streams of `width`, one by one for 0.
void tag_with_width(std::span<const KeyedMessage> messages, std::span<Tag32> tags, size_t width) {
  if (width == 0) {
    for (size_t i = 0; i < messages.size(); ++i) tag_alone(messages[i], tags[i]);
    return;
  }
  // Kept per thread: a fresh allocation of a large batch's buffer would be
  // mapped and faulted in anew every time. It holds the keys' pads and the
  // inner digests, so it is wiped after use.
  static thread_local std::vector<uint8_t> buffer;
  const std::vector<Streams> streams = lay_out(messages, buffer);
  const size_t used = streams.back().outer + 2 * kBlock;
  Schedule(streams, buffer.data(), tags, width).run();
  secure_zero(buffer.data(), used);
}

}  // namespace

void hmac_sha256_each_in_lanes(std::span<const KeyedMessage> messages, std::span<Tag32> tags) {
  const size_t n = std::min(messages.size(), tags.size());
  if (n == 0) return;
  tag_with_width(messages.first(n), tags.first(n), sha256_batch::widest_for(n));
}

void hmac_sha256_each(std::span<const KeyedMessage> messages, std::span<Tag32> tags) {
  const size_t n = std::min(messages.size(), tags.size());
  if (n == 0) return;
  tag_with_width(messages.first(n), tags.first(n), sha256_batch::width_for(n));
}

}  // namespace dz::storage
