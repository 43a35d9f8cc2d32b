// A byte buffer whose growth leaves the new bytes unset, for buffers that
// are sized first and then written whole (frames sealed into their place
// on several threads): a plain vector would zero every byte only for the
// sealing to overwrite it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace dz::sync {

template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}  // NOLINT: rebinding copies
  // A value made without arguments is left as the memory holds it.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using UnsetBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

}  // namespace dz::sync
