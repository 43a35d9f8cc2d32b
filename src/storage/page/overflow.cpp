#include "storage/page/overflow.hpp"

#include <algorithm>

namespace dz::storage::overflow {

std::span<const uint8_t> payload(BodyView b) {
  size_t len = std::min<size_t>(load_u32(&b[64]), kPayloadCapacity);
  return {&b[68], len};
}

}  // namespace dz::storage::overflow
