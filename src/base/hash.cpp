#include "base/hash.hpp"

#include <blake3.h>
#include <xxhash.h>

#include <cstring>

#include "base/secure.hpp"

namespace dz {

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3 state buffer too small");

uint64_t xxh64(const void* data, size_t len, uint64_t seed) { return XXH64(data, len, seed); }

struct Blake3::State : blake3_hasher {};

Blake3::State* Blake3::st() { return reinterpret_cast<State*>(state_); }
const Blake3::State* Blake3::st() const { return reinterpret_cast<const State*>(state_); }

Blake3::Blake3() { blake3_hasher_init(st()); }

Blake3 Blake3::keyed(std::span<const uint8_t, 32> key) {
  Blake3 h;
  blake3_hasher_init_keyed(h.st(), key.data());
  return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 h;
  blake3_hasher_init_derive_key_raw(h.st(), context.data(), context.size());
  return h;
}

Blake3::Blake3(const Blake3& o) { std::memcpy(state_, o.state_, sizeof(blake3_hasher)); }

Blake3& Blake3::operator=(const Blake3& o) {
  if (this != &o) std::memcpy(state_, o.state_, sizeof(blake3_hasher));
  return *this;
}

// The state of a keyed or derive-key hasher holds key material.
Blake3::~Blake3() { secure_zero(state_, sizeof(blake3_hasher)); }

Blake3& Blake3::update(const void* data, size_t len) {
  blake3_hasher_update(st(), data, len);
  return *this;
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(st(), out.data(), out.size());
  return out;
}

void Blake3::finalize_into(uint8_t* out, size_t len) const { blake3_hasher_finalize(st(), out, len); }

Blake3Digest blake3(const void* data, size_t len) { return Blake3().update(data, len).finalize(); }

Blake3Digest blake3_keyed(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) {
  return Blake3::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> material) {
  return Blake3::derive_key(context).update(material).finalize();
}

}  // namespace dz
