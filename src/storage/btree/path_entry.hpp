// One level of a recorded descent: the branch page and the child index taken
// there (the branch's cell count means its right child).
#pragma once

#include <cstdint>
#include <vector>

#include "storage/page_id.hpp"

namespace dz::storage {

struct PathEntry {
  PageId page = 0;
  uint64_t index = 0;
  bool operator==(const PathEntry&) const = default;
};

using TreePath = std::vector<PathEntry>;

}  // namespace dz::storage
