#include "sync/diff/encoded_leaf.hpp"

#include <cstring>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::sync {

std::optional<EncodedLeaf> encode_clean_leaf(storage::BodyView b) {
  using storage::ValueKind;
  const uint16_t n = storage::page::cell_count(b);
  size_t bytes = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
    const bool plain = c.kind == ValueKind::Inline || (c.kind == ValueKind::Tombstone && c.value.empty());
    if (!plain) return std::nullopt;
    if (c.key.size() > kMaxSyncKeySize || c.value.size() > kSyncValueLimit) return std::nullopt;
    bytes += kPlainEntryHeaderSize + c.key.size() + c.value.size();
  }
  EncodedLeaf out;
  out.count = n;
  out.bytes.resize(bytes);
  uint8_t* at = out.bytes.data();
  for (uint16_t i = 0; i < n; ++i) {
    const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
    store_u16(at, static_cast<uint16_t>(c.key.size()));
    store_u32(at + 2, static_cast<uint32_t>(c.value.size()));
    at[6] = static_cast<uint8_t>(c.kind == ValueKind::Tombstone ? EntryKind::Tombstone : EntryKind::Put);
    at += kPlainEntryHeaderSize;
    if (!c.key.empty()) std::memcpy(at, c.key.data(), c.key.size());
    at += c.key.size();
    if (!c.value.empty()) std::memcpy(at, c.value.data(), c.value.size());
    at += c.value.size();
    out.counted_size += kCrdtEntryHeaderSize + c.key.size() + c.value.size();
  }
  return out;
}

}  // namespace dz::sync
