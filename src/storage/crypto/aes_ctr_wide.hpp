// AES-256 in counter mode four blocks per instruction (VAES on 512-bit
// registers, with AVX-512) or two (VAES on 256-bit registers, with AVX2),
// where the processor has either: a page body's keystream then costs a
// fraction of the library's (OpenSSL's counter mode takes the 128-bit AES
// instructions, one block each). The bytes are exactly those of AES-256-CTR
// with a 128-bit big-endian counter; the tests hold both forms to OpenSSL's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/secure.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::storage::aes_ctr_wide {

// Whether this processor runs the code below (AES and VAES, with AVX-512 F
// and BW or with AVX2).
bool available();

// The fifteen round keys of an AES-256 key, wiped when they go.
using RoundKeys = SecretKey<15 * 16>;

// Requires: available().
void expand_key(const Key32& key, RoundKeys& out);

// Whether the low 64 bits of the counter `iv` stay below their top for the
// `bytes` of one call, which `xor_keystream` needs: its counters carry into
// the high half nowhere. Random IVs run over only once in 2^55 page bodies.
bool low_counter_fits(const Iv16& iv, size_t bytes);

// The thread's round keys of `key`, expanded again only when the key
// changes (kept with the thread's counter-mode state, in keys.cpp).
// Requires: available().
const RoundKeys& thread_round_keys(const Key32& key);

// out[i] = in[i] ^ keystream[i] for i < bytes, the keystream from counter
// block `iv` on. `in` and `out` are the same buffer or do not overlap.
// Requires: available(), low_counter_fits(iv, bytes).
void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes);

// The two forms `xor_keystream` chooses from, the 512-bit one where both
// run; named for the tests, which hold each to the library where it runs.
namespace zmm {
bool available();
// Requires: zmm::available(), low_counter_fits(iv, bytes).
void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes);
}  // namespace zmm
namespace ymm {
bool available();
// Requires: ymm::available(), low_counter_fits(iv, bytes).
void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes);
}  // namespace ymm

}  // namespace dz::storage::aes_ctr_wide
