// The catalog's 20-byte table descriptor: root u32, entry count u64, depth
// u16, a second u16 field (written 0) and 4 reserved zero bytes.
#pragma once

#include <array>

#include "base/le.hpp"
#include "txn/types.hpp"

namespace dz::txn {

inline constexpr size_t kDescriptorSize = 20;

inline TableDescriptor decode_descriptor(ByteView v) {
  TableDescriptor d;
  d.root_page = load_u32(&v[0]);
  d.entry_count = load_u64(&v[4]);
  d.depth = load_u16(&v[12]);
  d.second_field = load_u16(&v[14]);
  return d;
}

inline std::array<uint8_t, kDescriptorSize> encode_descriptor(PageId root, uint64_t count,
                                                              uint16_t depth) {
  std::array<uint8_t, kDescriptorSize> b{};
  store_u32(&b[0], root);
  store_u64(&b[4], count);
  store_u16(&b[12], depth);
  return b;
}

}  // namespace dz::txn
