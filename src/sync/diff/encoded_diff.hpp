// The entries a diff collects, written straight in the form they take in a
// plain patch (key length, value length, kind, key, value) behind room for
// the patch header: the finished diff becomes the patch without a list of
// entries in memory. The bytes are held in pieces: a leaf's entries that
// the reader wrote out on the pool stay the piece they were written in,
// where copying each into one buffer cost the walk a pass over every byte
// and the faults of fresh memory for all of them. Entries added one by one
// go into an open piece that grows as a buffer does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sync/patch/sync_patch.hpp"
#include "sync/protocol/sync_message.hpp"

namespace dz::sync {

class EncodedDiff {
 public:
  EncodedDiff();

  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Makes room for `bytes` more entry bytes added one by one, growing the
  // open piece at least twofold when it grows.
  void reserve_more(size_t bytes);
  // Makes room for `bytes` entry bytes added one by one at once. Given the
  // most a diff may hold, the first piece never moves: the room stays
  // address space until entries fill it, where growing by doubling copied
  // every byte once more and faulted in about twice the pages it kept.
  void reserve_entries(size_t bytes);
  // Appends one entry; the caller has checked it against the limits.
  void add(std::span<const uint8_t> key, EntryKind kind, std::span<const uint8_t> value);
  // Appends `count` entries already in patch form, taking their bytes
  // over as a piece; the caller has checked them against the limits.
  void add_encoded(Bytes&& entries, uint64_t count);
  // Appends all of `other`'s entries in order.
  void add_all(EncodedDiff&& other);

  // The plain patch of these entries from `source_node_id`, joined.
  Bytes into_patch(uint64_t source_node_id) &&;
  // The same patch in its pieces.
  PatchPieces into_pieces(uint64_t source_node_id) &&;

 private:
  // The piece one-by-one entries go into: the last, unless it was taken
  // over whole, when a new one is opened.
  Bytes& open_piece();
  void write_header(uint64_t source_node_id);

  std::vector<Bytes> pieces_;  // the first begins with the patch header's room
  bool last_open_ = true;
  uint64_t size_ = 0;  // bytes of all pieces
  uint64_t count_ = 0;
};

}  // namespace dz::sync
