// Checksums and digests: XXH64 (checksums, seed 0 unless a format says
// otherwise) and BLAKE3 (content digests, keyed MACs, key derivation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dz {

inline constexpr uint64_t kXxh64TableSeed = 0x7461626C;  // "tabl"

uint64_t xxh64(const void* data, size_t len, uint64_t seed = 0);
inline uint64_t xxh64(std::span<const uint8_t> b, uint64_t seed = 0) { return xxh64(b.data(), b.size(), seed); }
inline uint64_t xxh64(std::string_view s, uint64_t seed = 0) { return xxh64(s.data(), s.size(), seed); }

using Blake3Digest = std::array<uint8_t, 32>;

// Incremental BLAKE3 in its three modes. The state is plain data (copyable).
class Blake3 {
 public:
  Blake3();                                                // plain hash
  static Blake3 keyed(std::span<const uint8_t, 32> key);   // keyed hash (MAC)
  static Blake3 derive_key(std::string_view context);      // key derivation

  Blake3& update(const void* data, size_t len);
  Blake3& update(std::span<const uint8_t> b) { return update(b.data(), b.size()); }
  Blake3& update(std::string_view s) { return update(s.data(), s.size()); }

  Blake3Digest finalize() const;
  // Extended output of any length.
  void finalize_into(uint8_t* out, size_t len) const;

  ~Blake3();
  Blake3(const Blake3&);
  Blake3& operator=(const Blake3&);

 private:
  struct State;
  alignas(64) unsigned char state_[1920];
  State* st();
  const State* st() const;
};

Blake3Digest blake3(const void* data, size_t len);
inline Blake3Digest blake3(std::span<const uint8_t> b) { return blake3(b.data(), b.size()); }
Blake3Digest blake3_keyed(std::span<const uint8_t, 32> key, std::span<const uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> material);

}  // namespace dz
