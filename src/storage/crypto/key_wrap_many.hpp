// Wrapping many keys under one key-encryption key at once (the fresh keys
// of a batch of sealed atoms): the same bytes wrap_key32 gives each key,
// with the block cipher run over the whole batch at every step of the
// wrap. Kept apart from keys.hpp, which most of the tree includes.
#pragma once

#include <span>

#include "storage/crypto/keys.hpp"

namespace dz::storage {

// `out[i]` receives wrap_key32(kek, keys[i]).
void wrap_keys32_each(const Key32& kek, std::span<const Key32> keys, std::span<WrappedKey> out);

}  // namespace dz::storage
