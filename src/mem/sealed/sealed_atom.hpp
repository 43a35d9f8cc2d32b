// Sealing and opening an encrypted region's atoms. Each atom has its own
// random 32-byte key, kept only wrapped (AES key wrap) under the region's
// atom wrap key in the atom key store; its data and MAC keys derive from it.
// Every key and plaintext buffer is wiped before release, on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/error/memory_error.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

using storage::Key32;
using storage::WrappedKey;

// An opened atom's content; wiped when released.
struct SealedContent {
  std::string text;
  json::JsonValue payload;
  std::vector<float> embedding;  // only for the operations that ask for it

  SealedContent();
  SealedContent(SealedContent&& o) noexcept;
  SealedContent& operator=(SealedContent&&) = default;
  ~SealedContent();
};

// A new atom's sealed blob and its freshly made key, wrapped.
struct SealedPayload {
  std::vector<uint8_t> sealed;
  WrappedKey wrapped_key{};
};

// Seals new content under a fresh per-atom key; cannot fail.
SealedPayload seal_atom(const Key32& atom_wrap_key, int64_t atom_id, std::span<const float> embedding,
                        std::string_view text, std::string_view payload_json);

// A new atom's content, for sealing in a batch.
struct AtomToSeal {
  int64_t atom_id = 0;
  std::span<const float> embedding;
  std::string_view text;
  std::string_view payload_json;
};

// Seals each atom as seal_atom would, each under a fresh key of its own;
// the batch's tags are computed together.
void seal_atoms(const Key32& atom_wrap_key, std::span<const AtomToSeal> atoms, std::span<SealedPayload> out);

// Seals content again under the atom's existing key.
Result<std::vector<uint8_t>, MemoryError> seal_atom_blob(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                         int64_t atom_id, std::span<const float> embedding,
                                                         std::string_view text, std::string_view payload_json);

// Text and payload (no embedding).
Result<SealedContent, MemoryError> open_sealed_atom(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                    int64_t atom_id, std::span<const uint8_t> sealed);
// Text, payload and embedding.
Result<SealedContent, MemoryError> open_sealed_atom_with_embedding(const Key32& atom_wrap_key,
                                                                   const WrappedKey& wrapped, int64_t atom_id,
                                                                   std::span<const uint8_t> sealed);
// The embedding alone; text and payload are not checked.
Result<std::vector<float>, MemoryError> sealed_embedding_from_blob(const Key32& atom_wrap_key,
                                                                   const WrappedKey& wrapped, int64_t atom_id,
                                                                   std::span<const uint8_t> sealed);

// Authenticates and decrypts a sealed blob under the atom's key; the caller
// wipes the plaintext (scrub_bytes). A blob that fails its tag check is
// `MemoryError::atom_tampered` of the atom.
Result<std::vector<uint8_t>, MemoryError> decrypt_sealed_blob(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                              int64_t atom_id, std::span<const uint8_t> sealed);

// The error of a failed open of the atom's blob: the tag check's failure
// names the atom, any other stays the storage error it is.
MemoryError tampered_or(int64_t atom_id, storage::StorageError error);

// The pieces of an open, for openers of many atoms at once: an atom's
// content keys (its key unwrapped), the context its tag covers, and its
// content read from the decrypted blob, which is wiped here whatever the
// outcome. `decrypt_sealed_blob` then `sealed_content_from_blob` is
// `open_sealed_atom_with_embedding` (with_embedding) or `open_sealed_atom`.
Result<storage::DataMacKeys, MemoryError> sealed_atom_keys(const Key32& atom_wrap_key, const WrappedKey& wrapped);
// `out[i]` is sealed_atom_keys(atom_wrap_key, *wrapped[i]), the batch's
// keys unwrapped together and their content keys derived together.
void sealed_atoms_keys(const Key32& atom_wrap_key, std::span<const WrappedKey* const> wrapped,
                       std::span<Result<storage::DataMacKeys, MemoryError>> out);
uint64_t sealed_atom_context(int64_t atom_id);
Result<SealedContent, MemoryError> sealed_content_from_blob(std::vector<uint8_t>& plain, bool with_embedding);

}  // namespace dz::mem
