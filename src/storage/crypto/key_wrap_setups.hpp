// How often the key wrap's block cipher was keyed: a thread keeps its last
// key-encryption key per direction, so many unwraps under one key (every
// atom of a region) set up one key schedule. Kept apart from keys.hpp,
// which most of the tree includes.
#pragma once

#include <cstdint>

namespace dz::storage {

// Key schedules `wrap_key32` and `unwrap_key32` set up in this process so
// far: tests bound the set-ups of many unwraps by the difference.
uint64_t key_wrap_key_setups();

}  // namespace dz::storage
