#include "mem/sealed/sealed_atom.hpp"

#include "base/live_buffers.hpp"
#include "base/secure.hpp"
#include "json/json_reader.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/sealed/live_content.hpp"
#include "mem/sealed/sealed_blob.hpp"
#include "storage/crypto/content_keys_many.hpp"
#include "storage/crypto/key_wrap_many.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "storage/crypto/payload_cipher_many.hpp"

namespace dz::mem {
namespace {

// The content keys of an atom; the unwrapped per-atom key is wiped when this
// returns (Key32 wipes itself).
Result<storage::DataMacKeys, MemoryError> atom_content_keys(const Key32& wrap_key, const WrappedKey& wrapped) {
  auto atom_key = storage::unwrap_key32(wrap_key, wrapped);
  if (!atom_key) return fail(MemoryError::storage(std::move(atom_key).error()));
  return storage::derive_region_content_keys(*atom_key);
}

uint64_t context_of(int64_t atom_id) { return static_cast<uint64_t>(atom_id); }

Result<SealedContent, MemoryError> open_content(const Key32& wrap_key, const WrappedKey& wrapped, int64_t atom_id,
                                                std::span<const uint8_t> sealed, bool with_embedding) {
  std::vector<uint8_t> plain = DZ_TRY(decrypt_sealed_blob(wrap_key, wrapped, atom_id, sealed));
  return sealed_content_from_blob(plain, with_embedding);
}

}  // namespace

namespace {

void read_content(const void* owner, std::string& out) {
  const auto* c = static_cast<const SealedContent*>(owner);
  append_live_content(out, c->text, c->payload, c->embedding);
}

}  // namespace

SealedContent::SealedContent() { live_buffers::on_create(this, &read_content); }

SealedContent::SealedContent(SealedContent&& o) noexcept
    : text(std::move(o.text)), payload(std::move(o.payload)), embedding(std::move(o.embedding)) {
  live_buffers::on_create(this, &read_content);
}

SealedContent::~SealedContent() {
  scrub_text(text);
  scrub_payload(payload);
  secure_zero(embedding.data(), embedding.capacity() * sizeof(float));
  live_buffers::on_destroy(this);
}

SealedPayload seal_atom(const Key32& atom_wrap_key, int64_t atom_id, std::span<const float> embedding,
                        std::string_view text, std::string_view payload_json) {
  Key32 atom_key = storage::random_key32();
  storage::DataMacKeys keys = storage::derive_region_content_keys(atom_key);
  std::vector<uint8_t> plain = build_sealed_blob(embedding, text, payload_json);
  SealedPayload out;
  out.sealed = storage::encrypt_payload(keys, context_of(atom_id), plain);
  out.wrapped_key = storage::wrap_key32(atom_wrap_key, atom_key);
  scrub_bytes(plain);
  return out;
}

void seal_atoms(const Key32& atom_wrap_key, std::span<const AtomToSeal> atoms, std::span<SealedPayload> out) {
  const size_t n = std::min(atoms.size(), out.size());
  // The run's fresh keys come from one draw of the generator, whose
  // every draw costs a fixed step besides its bytes.
  std::vector<uint8_t> fresh(32 * n);
  storage::random_bytes(fresh);
  std::vector<Key32> atom_keys;
  atom_keys.reserve(n);
  for (size_t i = 0; i < n; ++i) atom_keys.emplace_back(std::span<const uint8_t, 32>(fresh.data() + 32 * i, 32));
  secure_zero(fresh.data(), fresh.size());
  std::vector<storage::WrappedKey> wrapped(n);
  storage::wrap_keys32_each(atom_wrap_key, atom_keys, wrapped);
  std::vector<storage::DataMacKeys> keys;
  std::vector<std::vector<uint8_t>> plains(n), sealed(n);
  std::vector<storage::PayloadToSeal> payloads(n);
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const AtomToSeal& a = atoms[i];
    keys.push_back(storage::derive_region_content_keys(atom_keys[i]));
    out[i].wrapped_key = wrapped[i];
    plains[i] = build_sealed_blob(a.embedding, a.text, a.payload_json);
    payloads[i] = storage::PayloadToSeal{&keys[i], context_of(a.atom_id), plains[i]};
  }
  storage::encrypt_payloads(payloads, sealed);
  for (size_t i = 0; i < n; ++i) {
    out[i].sealed = std::move(sealed[i]);
    scrub_bytes(plains[i]);
  }
}

Result<std::vector<uint8_t>, MemoryError> seal_atom_blob(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                         int64_t atom_id, std::span<const float> embedding,
                                                         std::string_view text, std::string_view payload_json) {
  storage::DataMacKeys keys = DZ_TRY(atom_content_keys(atom_wrap_key, wrapped));
  std::vector<uint8_t> plain = build_sealed_blob(embedding, text, payload_json);
  std::vector<uint8_t> sealed = storage::encrypt_payload(keys, context_of(atom_id), plain);
  scrub_bytes(plain);
  return sealed;
}

MemoryError tampered_or(int64_t atom_id, storage::StorageError error) {
  if (error.is(storage::StorageErrorKind::RegionSealTampered)) return MemoryError::atom_tampered(atom_id);
  return MemoryError::storage(std::move(error));
}

Result<std::vector<uint8_t>, MemoryError> decrypt_sealed_blob(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                              int64_t atom_id, std::span<const uint8_t> sealed) {
  storage::DataMacKeys keys = DZ_TRY(atom_content_keys(atom_wrap_key, wrapped));
  auto plain = storage::decrypt_payload(keys, context_of(atom_id), sealed);
  if (!plain) return fail(tampered_or(atom_id, std::move(plain).error()));
  return std::move(*plain);
}

Result<storage::DataMacKeys, MemoryError> sealed_atom_keys(const Key32& atom_wrap_key, const WrappedKey& wrapped) {
  return atom_content_keys(atom_wrap_key, wrapped);
}

void sealed_atoms_keys(const Key32& atom_wrap_key, std::span<const WrappedKey* const> wrapped,
                       std::span<Result<storage::DataMacKeys, MemoryError>> out) {
  const size_t n = std::min(wrapped.size(), out.size());
  std::vector<WrappedKey> wrapped_keys(n);
  for (size_t i = 0; i < n; ++i) wrapped_keys[i] = *wrapped[i];
  std::vector<Result<Key32, storage::StorageError>> atom_keys(n);
  storage::unwrap_keys32_each(atom_wrap_key, wrapped_keys, atom_keys);
  secure_zero(wrapped_keys.data(), wrapped_keys.size() * sizeof(WrappedKey));
  // The atom keys are wiped when released (Key32 wipes itself).
  std::vector<Key32> unwrapped;
  std::vector<size_t> unwrapped_at;
  unwrapped.reserve(n);
  unwrapped_at.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!atom_keys[i]) {
      out[i] = fail(MemoryError::storage(std::move(atom_keys[i]).error()));
      continue;
    }
    unwrapped.push_back(*atom_keys[i]);
    unwrapped_at.push_back(i);
  }
  std::vector<storage::DataMacKeys> derived(unwrapped.size());
  storage::derive_region_content_keys_each(unwrapped, derived);
  for (size_t j = 0; j < derived.size(); ++j) out[unwrapped_at[j]] = derived[j];
}

uint64_t sealed_atom_context(int64_t atom_id) { return context_of(atom_id); }

Result<SealedContent, MemoryError> sealed_content_from_blob(std::vector<uint8_t>& plain, bool with_embedding) {
  auto decoded = decode_sealed_payload(plain);
  scrub_bytes(plain);
  if (!decoded) return fail(std::move(decoded).error());
  // The payload text holds each number as the writer received it; reading it
  // verbatim hands 1e400 or a 50-digit integer back unchanged.
  auto payload = json::json_from_str_verbatim(decoded->payload_json);
  if (!payload) {
    decoded->scrub();
    return fail(MemoryError::invalid_data("sealed payload is invalid JSON: " + payload.error().display()));
  }
  SealedContent out;
  out.text = std::move(decoded->text);
  out.payload = std::move(*payload);
  if (with_embedding) out.embedding = std::move(decoded->embedding);
  decoded->scrub();
  return out;
}

Result<SealedContent, MemoryError> open_sealed_atom(const Key32& atom_wrap_key, const WrappedKey& wrapped,
                                                    int64_t atom_id, std::span<const uint8_t> sealed) {
  return open_content(atom_wrap_key, wrapped, atom_id, sealed, false);
}

Result<SealedContent, MemoryError> open_sealed_atom_with_embedding(const Key32& atom_wrap_key,
                                                                   const WrappedKey& wrapped, int64_t atom_id,
                                                                   std::span<const uint8_t> sealed) {
  return open_content(atom_wrap_key, wrapped, atom_id, sealed, true);
}

Result<std::vector<float>, MemoryError> sealed_embedding_from_blob(const Key32& atom_wrap_key,
                                                                   const WrappedKey& wrapped, int64_t atom_id,
                                                                   std::span<const uint8_t> sealed) {
  std::vector<uint8_t> plain = DZ_TRY(decrypt_sealed_blob(atom_wrap_key, wrapped, atom_id, sealed));
  auto parts = parse_sealed_blob(plain);
  if (!parts) {
    scrub_bytes(plain);
    return fail(std::move(parts).error());
  }
  std::vector<float> embedding = decode_sealed_embedding(*parts);
  scrub_bytes(plain);
  return embedding;
}

}  // namespace dz::mem
