#include "storage/crypto/sha256_batch.hpp"

#include "storage/crypto/sha256_interleaved.hpp"

namespace dz::storage::sha256_batch {

namespace {

using sha256_lanes::kLanes;
using sha256_lanes::kNarrowLanes;

// Where the SHA instructions exist, a batch of a few goes in interleaved
// pairs, which cost about 0.55 to 0.7 of hashing their two messages one by
// one (8 KiB frames: 4.2 us a tag against 6.3 alone; 1.3 KB messages under
// keys of their own 0.66 to 0.87 us against 1.0 to 1.2; pairs pay from a
// batch of two). The vector lanes hash every lane whether or not it holds
// a message: the narrow ones cost 5.5 to 9 us a frame tag even when full,
// more than pairs, and the wide ones 2.6 to 3.4 us once about twelve of
// their sixteen lanes are filled, so they take over only from this many
// messages.
constexpr size_t kLanesFromWithSha = 12;

}  // namespace

size_t widest_for(size_t n) {
  if (sha256_lanes::available()) return n <= kNarrowLanes ? kNarrowLanes : kLanes;
  return sha256_interleaved::available() ? sha256_interleaved::kStreams : 0;
}

size_t width_for(size_t n) {
  if (n < 2) return 0;
  if (sha256_interleaved::available() && n < kLanesFromWithSha) return sha256_interleaved::kStreams;
  return widest_for(n);
}

void compress(size_t width, uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks) {
  if (width == sha256_interleaved::kStreams) {
    sha256_interleaved::compress(state, data, offsets, blocks);
  } else {
    sha256_lanes::compress(width, state, data, offsets, blocks);
  }
}

}  // namespace dz::storage::sha256_batch
