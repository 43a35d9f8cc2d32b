#include "sync/diff/encoded_leaf.hpp"

#include "base/le.hpp"
#include "base/short_copy.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::sync {

std::optional<EncodedLeaf> encode_clean_leaf(storage::BodyView b) {
  using storage::ValueKind;
  using storage::kPageBodySize;
  // An entry takes as many bytes as its cell (7 + key + value), so the
  // entries of a checked leaf fit in a body's bytes: each cell is read once
  // and written straight out, into the answer's own bytes, as it is
  // checked. A leaf that cannot be written out whole (were its entries not
  // to fit, too) is left to the walk, which takes its cells one by one.
  //
  // A cell is its key length (u16), value length (u32), key, kind byte and
  // value; an entry is the same two lengths, then kind, key and value: the
  // lengths go over as they lie. The cells are read here in place, not
  // through `leaf_node::read_cell` (a call per cell): its clamps of a cell
  // running off the body and its reading of an unknown kind byte as inline
  // never apply to a checked leaf, and a leaf they would apply to is left
  // to the walk, which reads its cells through it.
  static_assert(kPlainEntryHeaderSize == 7);
  EncodedLeaf out;
  out.bytes.resize(kPageBodySize);  // left unset: written below, the rest cut off
  uint8_t* const start = out.bytes.data();
  uint8_t* const end = start + out.bytes.size();
  uint8_t* at = start;
  const uint16_t n = storage::page::cell_count(b);
  if (n > storage::kMaxCellCount) return std::nullopt;
  for (uint16_t i = 0; i < n; ++i) {
    const size_t cell = load_u16(&b[storage::kPageHeaderSize + 2 * size_t{i}]);
    if (cell + 6 > kPageBodySize) return std::nullopt;
    const size_t key_size = load_u16(&b[cell]);
    const size_t value_size = load_u32(&b[cell + 2]);
    const size_t kind_at = cell + 6 + key_size;
    if (kind_at + 1 + value_size > kPageBodySize) return std::nullopt;
    const uint8_t kind = b[kind_at];
    const bool plain = kind == static_cast<uint8_t>(ValueKind::Inline) ||
                       (kind == static_cast<uint8_t>(ValueKind::Tombstone) && value_size == 0);
    if (!plain) return std::nullopt;
    if (key_size > kMaxSyncKeySize || value_size > kSyncValueLimit) return std::nullopt;
    if (static_cast<size_t>(end - at) < kPlainEntryHeaderSize + key_size + value_size) return std::nullopt;
    std::memcpy(at, &b[cell], 6);
    at[6] = static_cast<uint8_t>(kind == static_cast<uint8_t>(ValueKind::Tombstone) ? EntryKind::Tombstone
                                                                                     : EntryKind::Put);
    at += kPlainEntryHeaderSize;
    copy_short(at, &b[cell + 6], key_size);
    at += key_size;
    copy_short(at, &b[kind_at + 1], value_size);
    at += value_size;
  }
  out.count = n;
  out.bytes.resize(static_cast<size_t>(at - start));
  out.counted_size = (kCrdtEntryHeaderSize - kPlainEntryHeaderSize) * n + out.bytes.size();
  return out;
}

}  // namespace dz::sync
