// Large pages for the big arrays that construction and search read at
// random: with 2 MiB pages their address translations stay cached.
#pragma once

#include <cstddef>

namespace dz::orvex {

inline constexpr size_t kLargePage = size_t{2} << 20;

// Asks for large pages under the whole 2 MiB pages inside [p, p + bytes).
// Takes effect for memory not yet touched, so call it before filling.
void advise_large_pages(void* p, size_t bytes);

}  // namespace dz::orvex
