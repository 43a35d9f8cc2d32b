#include "sync/diff/encoded_diff.hpp"

#include <cstring>

#include "base/le.hpp"

namespace dz::sync {

EncodedDiff::EncodedDiff() : bytes_(kPatchHeaderSize, 0) {}

void EncodedDiff::add(std::span<const uint8_t> key, EntryKind kind, std::span<const uint8_t> value) {
  const size_t at = bytes_.size();
  bytes_.resize(at + kPlainEntryHeaderSize + key.size() + value.size());
  uint8_t* p = bytes_.data() + at;
  store_u16(p, static_cast<uint16_t>(key.size()));
  store_u32(p + 2, static_cast<uint32_t>(value.size()));
  p[6] = static_cast<uint8_t>(kind);
  if (!key.empty()) std::memcpy(p + kPlainEntryHeaderSize, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + kPlainEntryHeaderSize + key.size(), value.data(), value.size());
  ++count_;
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
