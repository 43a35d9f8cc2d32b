// The entries a diff collects, written straight in the form they take in a
// plain patch (key length, value length, kind, key, value) behind room for
// the patch header: the finished diff becomes the patch without another
// copy or a list of entries in memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

class EncodedDiff {
 public:
  EncodedDiff();

  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Makes room for `bytes` more encoded bytes, growing the buffer at least
  // twofold when it grows.
  void reserve_more(size_t bytes);
  // Makes room for `bytes` encoded bytes of entries at once. Given the
  // most a diff may hold, the buffer never moves: the room stays address
  // space until entries fill it, where growing by doubling copied every
  // byte once more and faulted in about twice the pages it kept.
  void reserve_entries(size_t bytes);
  // Appends one entry; the caller has checked it against the limits.
  void add(std::span<const uint8_t> key, EntryKind kind, std::span<const uint8_t> value);
  // Appends `count` entries already in patch form; the caller has checked
  // them against the limits.
  void add_encoded(std::span<const uint8_t> entries, uint64_t count);
  // Appends all of `other`'s entries in order.
  void add_all(EncodedDiff&& other);

  // The plain patch of these entries from `source_node_id`.
  Bytes into_patch(uint64_t source_node_id) &&;

 private:
  Bytes bytes_;  // the patch header's room, then the entries
  uint64_t count_ = 0;
};

}  // namespace dz::sync
