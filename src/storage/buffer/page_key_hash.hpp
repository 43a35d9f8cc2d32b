// The hash of every map keyed by page id or frame offset in the page store:
// one multiplication and a rotation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dz::storage {

struct PageKeyHash {
  size_t operator()(uint64_t key) const {
    return static_cast<size_t>(std::rotl(key * 0xf1357aea2e62a9c5ull, 26));
  }
};

}  // namespace dz::storage
