// The kernel's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz {

// Fills the buffer from getrandom(2). Returns false only when the kernel
// refuses (which callers report as their layer's random-source error).
[[nodiscard]] bool os_random_bytes(void* out, size_t n);

}  // namespace dz
