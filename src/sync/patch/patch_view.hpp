// A patch read in place: the checks of decoding run over the encoded bytes
// and its entries are read from them as they are visited, without a copy
// of any key or value. The bytes must outlive the view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

struct PatchEntryView {
  std::optional<CrdtVersion> version;
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
  EntryKind kind = EntryKind::Put;
};

// The checks `SyncPatch::validate` makes of entry `index` of a plain or a
// CRDT patch.
Result<void, PatchError> validate_patch_entry(size_t index, const PatchEntryView& entry, bool crdt);

class PatchView {
 public:
  // The checks of `SyncPatch::decode` before its validation, in its order.
  static Result<PatchView, PatchError> parse(std::span<const uint8_t> bytes);
  // All the checks of `SyncPatch::decode`: `parse`, then `validate`, with
  // the same first error. A plain patch is checked in one pass.
  static Result<PatchView, PatchError> decode(std::span<const uint8_t> bytes);
  // The checks of `SyncPatch::validate`.
  Result<void, PatchError> validate() const;
  // True when `validate` passed, or `decode` made the view.
  bool validated() const { return validated_; }

  uint64_t source_node_id() const { return source_node_id_; }
  bool crdt() const { return crdt_; }
  uint32_t size() const { return count_; }

  class Iterator {
   public:
    PatchEntryView operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class PatchView;
    Iterator(const PatchView* view, size_t at, uint32_t index) : view_(view), at_(at), index_(index) {}
    const PatchView* view_;
    size_t at_;
    uint32_t index_;
  };
  Iterator begin() const { return Iterator(this, kPatchHeaderSize, 0); }
  Iterator end() const { return Iterator(this, bytes_.size(), count_); }

 private:
  PatchView(std::span<const uint8_t> bytes, uint32_t count, uint64_t source_node_id, bool crdt)
      : bytes_(bytes), count_(count), source_node_id_(source_node_id), crdt_(crdt) {}
  size_t entry_header_size() const { return crdt_ ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize; }

  // `parse`, which also finds the first plain entry that `validate` would
  // refuse (a tombstone with a value: the one check of a plain entry that
  // parsing does not make).
  static Result<PatchView, PatchError> parse(std::span<const uint8_t> bytes, std::optional<uint32_t>& refused);

  std::span<const uint8_t> bytes_;
  uint32_t count_;
  uint64_t source_node_id_;
  bool crdt_;
  bool validated_ = false;
};

}  // namespace dz::sync
