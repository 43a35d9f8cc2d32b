#include "base/chacha.hpp"

#include <bit>

#include "base/le.hpp"

namespace dz {

namespace {

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = std::rotl(d, 16);
  c += d; b ^= c; b = std::rotl(b, 12);
  a += b; d ^= a; d = std::rotl(d, 8);
  c += d; b ^= c; b = std::rotl(b, 7);
}

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

}  // namespace

void chacha_block(const uint32_t in[16], uint32_t out[16], int rounds) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

std::array<uint8_t, 32> expand_seed_key(uint64_t s) {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 8; ++i) {
    s = s * 0x5851F42D4C957F2Dull + 0xA17654E46FBE17F3ull;
    uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    uint32_t word = std::rotr(x, static_cast<int>(s >> 59));
    store_u32(key.data() + 4 * i, word);
  }
  return key;
}

ChaCha12Rng::ChaCha12Rng(std::span<const uint8_t, 32> key, uint64_t stream) {
  for (int i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_u32(key.data() + 4 * i);
  state_[12] = 0;  // 64-bit block counter, low word first
  state_[13] = 0;
  state_[14] = static_cast<uint32_t>(stream);
  state_[15] = static_cast<uint32_t>(stream >> 32);
}

ChaCha12Rng ChaCha12Rng::from_u64(uint64_t seed) {
  auto key = expand_seed_key(seed);
  return ChaCha12Rng(std::span<const uint8_t, 32>(key));
}

void ChaCha12Rng::refill() {
  for (int b = 0; b < kBlocks; ++b) {
    chacha_block(state_, buf_ + 16 * b, 12);
    if (++state_[12] == 0) ++state_[13];
  }
  pos_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (pos_ == 16 * kBlocks) refill();
  return buf_[pos_++];
}

uint64_t ChaCha12Rng::next_u64() {
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return lo | (hi << 32);
}

uint32_t ChaCha12Rng::next_below(uint32_t range) {
  const uint32_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    uint64_t m = static_cast<uint64_t>(next_u32()) * range;
    if (static_cast<uint32_t>(m) <= zone) return static_cast<uint32_t>(m >> 32);
  }
}

}  // namespace dz
