#include "sync/diff/encoded_diff.hpp"

#include <algorithm>

#include "base/large_pages.hpp"
#include "base/le.hpp"

namespace dz::sync {

EncodedDiff::EncodedDiff() : bytes_(kPatchHeaderSize, 0) {}

void EncodedDiff::reserve_more(size_t bytes) {
  const size_t needed = bytes_.size() + bytes;
  if (needed > bytes_.capacity()) bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
}

void EncodedDiff::reserve_entries(size_t bytes) {
  bytes_.reserve(kPatchHeaderSize + bytes);
  advise_large_pages(bytes_.data(), bytes_.capacity());
}

void EncodedDiff::add(std::span<const uint8_t> key, EntryKind kind, std::span<const uint8_t> value) {
  uint8_t header[kPlainEntryHeaderSize];
  store_u16(header, static_cast<uint16_t>(key.size()));
  store_u32(header + 2, static_cast<uint32_t>(value.size()));
  header[6] = static_cast<uint8_t>(kind);
  // Appended piece by piece: growing the buffer first would fill the room
  // with zeros only to overwrite them.
  bytes_.insert(bytes_.end(), header, header + kPlainEntryHeaderSize);
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  ++count_;
}

void EncodedDiff::add_encoded(std::span<const uint8_t> entries, uint64_t count) {
  reserve_more(entries.size());
  bytes_.insert(bytes_.end(), entries.begin(), entries.end());
  count_ += count;
}

void EncodedDiff::add_all(EncodedDiff&& other) {
  bytes_.insert(bytes_.end(), other.bytes_.begin() + kPatchHeaderSize, other.bytes_.end());
  count_ += other.count_;
}

Bytes EncodedDiff::into_patch(uint64_t source_node_id) && {
  store_u32(bytes_.data(), kPatchMagic);
  bytes_[4] = kPatchVersion;
  bytes_[5] = 0;
  store_be64(bytes_.data() + 6, source_node_id);
  store_u32(bytes_.data() + 14, static_cast<uint32_t>(count_));
  return std::move(bytes_);
}

}  // namespace dz::sync
