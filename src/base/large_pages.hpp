// Large pages for big arrays: those read at random (ANN construction and
// search) keep their address translations cached, and those filled at once
// (a replication session's buffers) fault a few dozen pages, not thousands.
#pragma once

#include <cstddef>

namespace dz {

inline constexpr size_t kLargePage = size_t{2} << 20;

// Asks for large pages under the whole 2 MiB pages inside [p, p + bytes).
// Takes effect for memory not yet touched, so call it before filling.
void advise_large_pages(void* p, size_t bytes);

}  // namespace dz
