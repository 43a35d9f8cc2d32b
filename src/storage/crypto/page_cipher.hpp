// Every page is stored as an 8208-byte frame: a fresh 16-byte IV, the 8160-byte
// body under AES-256-CTR, and an HMAC-SHA256 tag over the database's MAC
// domain, the page id, the IV and the ciphertext. The tag binds a frame to its
// page id and its database; it is checked before anything is decrypted.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/frame.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

namespace PageCipher {

// Seals `body` as the frame of `page_id` under a fresh IV.
void encrypt_page(const Key32& data_key, const PageMacState& mac_state, PageId page_id,
                  BodyView body, FrameMut frame);

// Fresh IVs for a batch of frames from the random source, whose bytes
// are drawn a few kilobytes at a time (a draw costs about as much for a
// kilobyte as for 16 bytes) and never handed out twice, nor in a forked
// child; none lets the counter wrap inside a body.
void draw_frame_ivs(std::span<Iv16> ivs);

// `encrypt_page` under an IV from `draw_frame_ivs`, each used for one frame.
void encrypt_page_with_iv(const Key32& data_key, const PageMacState& mac_state, PageId page_id,
                          const Iv16& iv, BodyView body, FrameMut frame);

// The tag state of pages for `encrypt_pages_with_ivs`: the MAC key with
// the database's MAC domain absorbed, as `hmac_sha256_begin_with_u32`.
HmacLanes page_mac_lanes(const Key32& mac_key, uint32_t page_mac_domain);

// `encrypt_page_with_iv` for several pages at once, their tags computed
// side by side: page `ids[i]` under `ivs[i]`, from the kPageBodySize bytes
// at `bodies[i]` into the kFrameSize bytes at `frames[i]`.
void encrypt_pages_with_ivs(const Key32& data_key, const HmacLanes& mac_lanes, std::span<const PageId> ids,
                            std::span<const Iv16> ivs, std::span<const uint8_t* const> bodies,
                            std::span<uint8_t* const> frames);

// `decrypt_page` for several frames at once, their tags computed side by
// side: frame `ids[i]` from the kFrameSize bytes at `frames[i]` into the
// kPageBodySize bytes at `bodies[i]`, with `outcomes[i]` what `decrypt_page`
// returns for it. `mac_lanes` is `page_mac_lanes` of the database's keys.
void decrypt_pages(const Key32& data_key, const HmacLanes& mac_lanes, std::span<const PageId> ids,
                   std::span<const uint8_t* const> frames, std::span<uint8_t* const> bodies,
                   std::span<Result<void, StorageError>> outcomes);

// Verifies the frame's tag for `page_id` and decrypts it into `body`. On a
// mismatch returns `PageTampered` and leaves `body` untouched.
Result<void, StorageError> decrypt_page(const Key32& data_key, const PageMacState& mac_state,
                                        PageId page_id, FrameView frame, BodyMut body);

// `decrypt_page` for a frame whose tag the caller computed: `page_mac_start`,
// then the frame's bytes before its stored tag (IV and ciphertext), in order.
Result<void, StorageError> decrypt_tagged_page(const Key32& data_key, PageId page_id,
                                               FrameView frame, const Tag32& computed_tag,
                                               BodyMut body);

// `decrypt_tagged_page` for a frame whose exact bytes already passed the
// tag check as page `page_id` (the caller holds the proof): the rest of the
// checks, then the decryption.
Result<void, StorageError> decrypt_vouched_page(const Key32& data_key, PageId page_id, FrameView frame,
                                                BodyMut body);

// The tag state of page `page_id` before the IV and ciphertext it covers.
PageMacState page_mac_start(const PageMacState& mac_state, PageId page_id);

Tag32 page_mac(const PageMacState& mac_state, PageId page_id, std::span<const uint8_t, 16> iv,
               std::span<const uint8_t, kPageBodySize> ciphertext);

// The same frame as `encrypt_page`, for writers that hold the keys rather
// than a prepared MAC state (database creation, compaction).
void encrypt_page_with_keys(const Key32& data_key, const Key32& mac_key, uint32_t page_mac_domain,
                            PageId page_id, BodyView body, FrameMut frame);

}  // namespace PageCipher

}  // namespace dz::storage
