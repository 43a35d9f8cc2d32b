// Random bytes for IVs, which are stored in the clear: drawn from the
// library's generator 4 KiB at a time and kept per thread, each byte handed
// out once. Never for keys.
#pragma once

#include <cstdint>
#include <span>

namespace dz::storage {

// Fills `out` with bytes no other call on any thread, nor a forked child,
// is given.
void take_iv_bytes(std::span<uint8_t> out);

}  // namespace dz::storage
