// Wrapping and unwrapping many keys under one key-encryption key at once
// (the fresh keys of a batch of sealed atoms, the keys of a region's atoms
// as it loads): the same results wrap_key32 and unwrap_key32 give each key,
// with the block cipher run over the whole batch at every step. Kept apart
// from keys.hpp, which most of the tree includes.
#pragma once

#include <span>

#include "storage/crypto/keys.hpp"

namespace dz::storage {

// `out[i]` receives wrap_key32(kek, keys[i]).
void wrap_keys32_each(const Key32& kek, std::span<const Key32> keys, std::span<WrappedKey> out);

// `out[i]` receives unwrap_key32(kek, wrapped[i]): the key, or
// `KeyUnwrapFailed` where that key's integrity check fails.
void unwrap_keys32_each(const Key32& kek, std::span<const WrappedKey> wrapped,
                        std::span<Result<Key32, StorageError>> out);

}  // namespace dz::storage
