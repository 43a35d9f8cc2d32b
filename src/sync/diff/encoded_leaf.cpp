#include "sync/diff/encoded_leaf.hpp"

#include "base/le.hpp"
#include "base/short_copy.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::sync {

std::optional<EncodedLeaf> encode_clean_leaf(storage::BodyView b) {
  using storage::ValueKind;
  // An entry takes as many bytes as its cell (7 + key + value), so the
  // entries of a checked leaf fit in a body's bytes: each cell is read once
  // and written straight out, into the answer's own bytes, as it is
  // checked. A leaf that cannot be written out whole (were its entries not
  // to fit, too) is left to the walk, which takes its cells one by one.
  static_assert(kPlainEntryHeaderSize == 7);
  EncodedLeaf out;
  out.bytes.resize(storage::kPageBodySize);  // left unset: written below, the rest cut off
  uint8_t* const start = out.bytes.data();
  uint8_t* const end = start + out.bytes.size();
  uint8_t* at = start;
  const uint16_t n = storage::page::cell_count(b);
  for (uint16_t i = 0; i < n; ++i) {
    const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
    const bool plain = c.kind == ValueKind::Inline || (c.kind == ValueKind::Tombstone && c.value.empty());
    if (!plain) return std::nullopt;
    if (c.key.size() > kMaxSyncKeySize || c.value.size() > kSyncValueLimit) return std::nullopt;
    if (static_cast<size_t>(end - at) < kPlainEntryHeaderSize + c.key.size() + c.value.size()) return std::nullopt;
    store_u16(at, static_cast<uint16_t>(c.key.size()));
    store_u32(at + 2, static_cast<uint32_t>(c.value.size()));
    at[6] = static_cast<uint8_t>(c.kind == ValueKind::Tombstone ? EntryKind::Tombstone : EntryKind::Put);
    at += kPlainEntryHeaderSize;
    copy_short(at, c.key.data(), c.key.size());
    at += c.key.size();
    copy_short(at, c.value.data(), c.value.size());
    at += c.value.size();
  }
  out.count = n;
  out.bytes.resize(static_cast<size_t>(at - start));
  out.counted_size = (kCrdtEntryHeaderSize - kPlainEntryHeaderSize) * n + out.bytes.size();
  return out;
}

}  // namespace dz::sync
