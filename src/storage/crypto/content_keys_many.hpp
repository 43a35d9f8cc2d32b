// Deriving the content keys of many atom keys at once (every atom a sealed
// region opens): the keys derive_region_content_keys gives each, computed
// step by step across the batch. Kept apart from keys.hpp, which most of
// the tree includes.
#pragma once

#include <span>

#include "storage/crypto/keys.hpp"

namespace dz::storage {

// `out[i]` receives derive_region_content_keys(keys[i]).
void derive_region_content_keys_each(std::span<const Key32> keys, std::span<DataMacKeys> out);

}  // namespace dz::storage
