#include "base/blake3_many.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/blake3_chunk_lanes.hpp"
#include "base/blake3_library_parts.hpp"

namespace dz {

namespace {

using blake3_parts::kChunkLen;
using blake3_parts::kIv;
using blake3_parts::kParent;
using blake3_parts::kRoot;

size_t chunks_of(size_t len) { return len == 0 ? 1 : (len + kChunkLen - 1) / kChunkLen; }

// An input's chaining values of the tree level it has reached, in one of
// two rooms of 32-byte values (each as long as its chunk count); a level's
// parents are written to the other room.
struct Level {
  uint8_t* at = nullptr;
  uint8_t* other = nullptr;
  size_t count = 0;
};

// The working room of a call, kept by each thread from call to call (a
// commit hashes its leaves in several calls).
struct Scratch {
  std::vector<uint8_t> rooms;
  std::vector<blake3_lanes::Chunk> chunks;
  std::vector<uint8_t*> targets;
  std::vector<Level> levels;
  std::vector<uint32_t> order;
  std::vector<const uint8_t*> pairs;
  std::vector<uint8_t> parents;
  std::vector<size_t> rising;
  std::vector<size_t> rooted;
};

}  // namespace

void blake3_many(std::span<const std::span<const uint8_t>> inputs, std::span<Blake3Digest> out) {
  if (!blake3_lanes::available()) {
    for (size_t i = 0; i < inputs.size(); ++i) out[i] = blake3(inputs[i]);
    return;
  }
  // Every chunk of every input, with where its chaining value goes; an
  // input of one chunk is its own root, whose value is the digest.
  thread_local Scratch scratch;
  auto& [rooms, chunks, targets, levels, order, pairs, parents, rising, rooted] = scratch;
  size_t total = 0;
  for (const auto& in : inputs) total += chunks_of(in.size());
  rooms.resize(2 * 32 * total);
  chunks.clear();
  targets.clear();
  levels.resize(inputs.size());
  size_t next = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const size_t n = chunks_of(inputs[i].size());
    levels[i] = {rooms.data() + 32 * next, rooms.data() + 32 * (total + next), n};
    next += n;
    for (size_t c = 0; c < n; ++c) {
      const size_t len = std::min(kChunkLen, inputs[i].size() - c * kChunkLen);
      chunks.push_back({inputs[i].data() + c * kChunkLen, static_cast<uint32_t>(len), n == 1 ? kRoot : uint8_t{0}, c});
      targets.push_back(n == 1 ? out[i].data() : levels[i].at + 32 * c);
    }
  }
  // Chunks of equal block counts side by side: full chunks first, then the
  // partial ones (an input's last chunk at most) from the longest down.
  order.clear();
  for (uint32_t k = 0; k < total; ++k) {
    if (chunks[k].len == kChunkLen) order.push_back(k);
  }
  const size_t full = order.size();
  for (uint32_t k = 0; k < total; ++k) {
    if (chunks[k].len != kChunkLen) order.push_back(k);
  }
  std::sort(order.begin() + static_cast<ptrdiff_t>(full), order.end(),
            [&](uint32_t a, uint32_t b) { return chunks[a].len > chunks[b].len; });
  for (size_t first = 0; first < total; first += blake3_lanes::kLanes) {
    const size_t n = std::min(blake3_lanes::kLanes, total - first);
    blake3_lanes::Chunk group[blake3_lanes::kLanes];
    for (size_t l = 0; l < n; ++l) group[l] = chunks[order[first + l]];
    uint8_t values[32 * blake3_lanes::kLanes];
    blake3_lanes::chunk_values(group, n, values);
    for (size_t l = 0; l < n; ++l) std::memcpy(targets[order[first + l]], values + 32 * l, 32);
  }
  // Level by level, as `blake3` builds each tree: adjacent pairs become
  // their parent and a last odd value moves up as it is; the last pair of
  // an input is its root. The pairs of every input at a level go to the
  // lanes in one call.
  for (;;) {
    pairs.clear();
    rising.clear();
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].count <= 2) continue;
      rising.push_back(i);
      for (size_t p = 0; p < levels[i].count / 2; ++p) pairs.push_back(levels[i].at + 64 * p);
    }
    if (pairs.empty()) break;
    parents.resize(32 * pairs.size());
    blake3_hash_many(pairs.data(), pairs.size(), 1, kIv, 0, false, kParent, 0, 0, parents.data());
    size_t from = 0;
    for (size_t i : rising) {
      Level& level = levels[i];
      const size_t made = level.count / 2;
      std::memcpy(level.other, parents.data() + 32 * from, 32 * made);
      if (level.count % 2 != 0) std::memcpy(level.other + 32 * made, level.at + 32 * (level.count - 1), 32);
      from += made;
      level.count = made + level.count % 2;
      std::swap(level.at, level.other);
    }
  }
  pairs.clear();
  rooted.clear();
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].count != 2) continue;
    rooted.push_back(i);
    pairs.push_back(levels[i].at);
  }
  if (pairs.empty()) return;
  parents.resize(32 * pairs.size());
  blake3_hash_many(pairs.data(), pairs.size(), 1, kIv, 0, false, kParent | kRoot, 0, 0, parents.data());
  for (size_t k = 0; k < rooted.size(); ++k) std::memcpy(out[rooted[k]].data(), parents.data() + 32 * k, 32);
}

}  // namespace dz
