#include "base/hash.hpp"

#include <blake3.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/blake3_library_parts.hpp"
#include "base/blake3_on_pool.hpp"
#include "base/secure.hpp"
#include "base/thread_pool.hpp"

namespace dz {

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3 state buffer too small");

uint64_t xxh64(const void* data, size_t len, uint64_t seed) { return XXH64(data, len, seed); }

struct Blake3::State : blake3_hasher {};

Blake3::State* Blake3::st() { return reinterpret_cast<State*>(state_); }
const Blake3::State* Blake3::st() const { return reinterpret_cast<const State*>(state_); }

Blake3::Blake3() { blake3_hasher_init(st()); }

Blake3 Blake3::keyed(std::span<const uint8_t, 32> key) {
  Blake3 h;
  blake3_hasher_init_keyed(h.st(), key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 h;
  blake3_hasher_init_derive_key_raw(h.st(), context.data(), context.size());
  return h;
}

Blake3::Blake3(const Blake3& o) { std::memcpy(state_, o.state_, sizeof(blake3_hasher)); }

Blake3& Blake3::operator=(const Blake3& o) {
  if (this != &o) std::memcpy(state_, o.state_, sizeof(blake3_hasher));
  return *this;
}

// The state of a keyed or derive-key hasher holds key material.
Blake3::~Blake3() { secure_zero(state_, sizeof(blake3_hasher)); }

Blake3& Blake3::update(const void* data, size_t len) {
  blake3_hasher_update(st(), data, len);
  return *this;
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(st(), out.data(), out.size());
  return out;
}

void Blake3::finalize_into(uint8_t* out, size_t len) const { blake3_hasher_finalize(st(), out, len); }

namespace {

using blake3_parts::kBlockLen;
using blake3_parts::kChunkEnd;
using blake3_parts::kChunkLen;
using blake3_parts::kChunkStart;
using blake3_parts::kIv;
using blake3_parts::kParent;
using blake3_parts::kRoot;
// Inputs of up to this many chunks take the one-pass road below.
constexpr size_t kMaxWideChunks = 64;

void store_words(const uint32_t words[8], uint8_t* out) {
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
  }
}

// The chaining value of the last chunk of an input, `len` bytes (1 to 1023).
void partial_chunk_cv(const uint8_t* chunk, size_t len, uint64_t counter, uint8_t out[32]) {
  uint32_t cv[8];
  std::copy_n(kIv, 8, cv);
  const size_t blocks = (len + kBlockLen - 1) / kBlockLen;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t block_len = std::min(kBlockLen, len - b * kBlockLen);
    uint8_t block[kBlockLen] = {};
    std::memcpy(block, chunk + b * kBlockLen, block_len);
    const uint8_t flags = (b == 0 ? kChunkStart : 0) | (b + 1 == blocks ? kChunkEnd : 0);
    blake3_compress_in_place(cv, block, static_cast<uint8_t>(block_len), counter, flags);
  }
  store_words(cv, out);
}

// The root over the chaining values of `n` (at least 2) consecutive
// chunks at `cvs`: level by level, adjacent pairs become their parent node
// (all of a level in one call of the lanes) and a last odd one moves up as
// it is, which builds the tree whose left subtrees hold a power of two of
// chunks; the last pair is the root. `inputs` has room for n / 2 pointers
// and `spare` for n / 2 + 1 values: each level is written over the other of
// `cvs` and `spare`.
void root_node(uint8_t* cvs, size_t n, const uint8_t** inputs, uint8_t* spare, uint8_t out[32]) {
  while (n > 2) {
    const size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 64 * i;
    blake3_hash_many(inputs, pairs, 1, kIv, 0, false, kParent, 0, 0, spare);
    if (n % 2 != 0) std::memcpy(spare + 32 * pairs, cvs + 32 * (n - 1), 32);
    n = pairs + n % 2;
    std::swap(cvs, spare);
  }
  uint32_t cv[8];
  std::copy_n(kIv, 8, cv);
  blake3_compress_in_place(cv, cvs, kBlockLen, 0, kParent | kRoot);
  store_words(cv, out);
}

// BLAKE3 of an input of several chunks held whole: its full chunks in one
// call of the lanes, the last partial chunk block by block, then the tree
// over their chaining values. The library's update would hash, say, seven
// and a half chunks as runs of four, two and one chunk (the last three one
// block at a time) and each parent node alone. A short last group of
// chunks is filled up with repeats of the first chunk (their values are
// dropped): four lanes cost about what two chunks alone do, and eight
// about what four lanes do.
Blake3Digest blake3_whole_chunks(const uint8_t* data, size_t len) {
  const size_t full = len / kChunkLen;
  const size_t tail = len % kChunkLen;
  const size_t last_group = full % 8;
  const size_t lanes = last_group <= 2 ? full : full - last_group + (last_group <= 4 ? 4 : 8);
  const uint8_t* inputs[kMaxWideChunks + 8];
  for (size_t i = 0; i < lanes; ++i) inputs[i] = data + (i < full ? i * kChunkLen : 0);
  alignas(32) uint8_t cvs[(kMaxWideChunks + 8) * 32];
  blake3_hash_many(inputs, lanes, kChunkLen / kBlockLen, kIv, 0, true, 0, kChunkStart, kChunkEnd, cvs);
  if (tail != 0) partial_chunk_cv(data + full * kChunkLen, tail, full, cvs + 32 * full);
  alignas(32) uint8_t spare[(kMaxWideChunks / 2 + 8) * 32];
  Blake3Digest out;
  root_node(cvs, full + (tail != 0 ? 1 : 0), inputs, spare, out.data());
  return out;
}

// Chunks hashed per pool index: enough to outweigh handing one over.
constexpr size_t kPoolStretchChunks = 2048;

}  // namespace

std::optional<Blake3Digest> blake3_on_pool(std::span<const uint8_t> data, const CancelFlag* cancel) {
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  if (cancelled()) return std::nullopt;
  const size_t full = data.size() / kChunkLen;
  if (full < 2 * kPoolStretchChunks) return blake3(data);
  const size_t tail = data.size() % kChunkLen;
  const size_t n = full + (tail != 0 ? 1 : 0);
  std::vector<uint8_t> cvs(32 * n);
  std::atomic<bool> stopped{false};
  const size_t stretches = (full + kPoolStretchChunks - 1) / kPoolStretchChunks;
  ThreadPool::global().run_if_free(stretches, [&](size_t s) {
    if (stopped.load(std::memory_order_relaxed) || cancelled()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    const size_t first = s * kPoolStretchChunks;
    const size_t count = std::min(kPoolStretchChunks, full - first);
    std::vector<const uint8_t*> inputs(count);
    for (size_t i = 0; i < count; ++i) inputs[i] = data.data() + (first + i) * kChunkLen;
    blake3_hash_many(inputs.data(), count, kChunkLen / kBlockLen, kIv, first, true, 0, kChunkStart, kChunkEnd,
                     cvs.data() + 32 * first);
  });
  if (stopped.load() || cancelled()) return std::nullopt;
  if (tail != 0) partial_chunk_cv(data.data() + full * kChunkLen, tail, full, cvs.data() + 32 * full);
  std::vector<const uint8_t*> inputs(n / 2);
  std::vector<uint8_t> spare(32 * (n / 2 + 1));
  Blake3Digest out;
  root_node(cvs.data(), n, inputs.data(), spare.data(), out.data());
  return out;
}

Blake3Digest blake3(const void* data, size_t len) {
  // Two chunks or fewer gain nothing from lanes; without lanes four wide
  // there are none to fill.
  if (len > 2 * kChunkLen && len <= kMaxWideChunks * kChunkLen && blake3_simd_degree() >= 4) {
    return blake3_whole_chunks(static_cast<const uint8_t*>(data), len);
  }
  return Blake3().update(data, len).finalize();
}

Blake3Digest blake3_keyed(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) {
  return Blake3::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> material) {
  return Blake3::derive_key(context).update(material).finalize();
}

}  // namespace dz
