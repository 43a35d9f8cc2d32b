#include "storage/crypto/page_cipher.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/le.hpp"
#include "storage/crypto/iv_bytes.hpp"

namespace dz::storage::PageCipher {

namespace {

// Frames whose tags are computed in one call of the lanes: as many as the
// widest lanes hold; larger batches go in runs of that many.
constexpr size_t kTagRun = 16;

}  // namespace

PageMacState page_mac_start(const PageMacState& mac_state, PageId page_id) {
  PageMacState state(mac_state);
  uint8_t id[4];
  store_u32(id, page_id);
  state.update(id, 4);
  return state;
}

Tag32 page_mac(const PageMacState& mac_state, PageId page_id, std::span<const uint8_t, 16> iv,
               std::span<const uint8_t, kPageBodySize> ciphertext) {
  PageMacState state = page_mac_start(mac_state, page_id);
  state.update(iv).update(ciphertext);
  return state.finalize();
}

void draw_frame_ivs(std::span<Iv16> ivs) {
  if (ivs.empty()) return;
  take_iv_bytes(std::span<uint8_t>(ivs.front().data(), ivs.size() * sizeof(Iv16)));
  // An IV whose counter would wrap inside the body would repeat keystream;
  // such an IV (about 2^-119 likely) is simply drawn again.
  for (Iv16& iv : ivs) {
    while (!ctr_fits(iv, kPageBodySize)) take_iv_bytes(iv);
  }
}

void encrypt_page(const Key32& data_key, const PageMacState& mac_state, PageId page_id,
                  BodyView body, FrameMut frame) {
  Iv16 iv;
  draw_frame_ivs(std::span<Iv16>(&iv, 1));
  encrypt_page_with_iv(data_key, mac_state, page_id, iv, body, frame);
}

void encrypt_page_with_iv(const Key32& data_key, const PageMacState& mac_state, PageId page_id,
                          const Iv16& iv, BodyView body, FrameMut frame) {
  std::memcpy(frame.data(), iv.data(), kFrameIvSize);
  uint8_t* cipher = frame.data() + kFrameIvSize;
  // Refused only for an IV whose counter would wrap: never leave a frame
  // holding plaintext.
  if (!aes256_ctr_xor(data_key, iv, body, std::span<uint8_t>(cipher, kPageBodySize))) std::abort();
  Tag32 tag = page_mac(mac_state, page_id, std::span<const uint8_t, 16>(iv),
                       std::span<const uint8_t, kPageBodySize>(cipher, kPageBodySize));
  std::memcpy(frame.data() + kFrameTagOffset, tag.data(), tag.size());
}

namespace {

// The tags of whole frames, side by side: each covers what `page_mac` covers,
// the page id, then the IV and ciphertext. At most kTagRun frames.
void frame_tags(const HmacLanes& mac_lanes, std::span<const PageId> ids, std::span<const uint8_t* const> frames,
                std::span<Tag32> tags) {
  std::array<std::array<uint8_t, 4>, kTagRun> heads;
  std::array<HmacLanes::Parts, kTagRun> messages;
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    store_u32(heads[i].data(), ids[i]);
    messages[i] = {heads[i], std::span<const uint8_t>(frames[i], kFrameTagOffset)};
  }
  mac_lanes.tag_many(std::span(messages.data(), n), tags);
}

}  // namespace

HmacLanes page_mac_lanes(const Key32& mac_key, uint32_t page_mac_domain) {
  uint8_t le[4];
  store_u32(le, page_mac_domain);
  return HmacLanes(mac_key.span(), le);
}

void encrypt_pages_with_ivs(const Key32& data_key, const HmacLanes& mac_lanes, std::span<const PageId> ids,
                            std::span<const Iv16> ivs, std::span<const uint8_t* const> bodies,
                            std::span<uint8_t* const> frames) {
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t* frame = frames[i];
    std::memcpy(frame, ivs[i].data(), kFrameIvSize);
    // As in `encrypt_page_with_iv`: never leave a frame holding plaintext.
    if (!aes256_ctr_xor(data_key, ivs[i], BodyView(bodies[i], kPageBodySize),
                        std::span<uint8_t>(frame + kFrameIvSize, kPageBodySize))) {
      std::abort();
    }
  }
  std::array<Tag32, kTagRun> tags;
  for (size_t first = 0; first < n; first += tags.size()) {
    const size_t m = std::min(tags.size(), n - first);
    frame_tags(mac_lanes, ids.subspan(first, m), std::span<const uint8_t* const>(frames.data() + first, m),
               std::span(tags.data(), m));
    for (size_t i = 0; i < m; ++i) std::memcpy(frames[first + i] + kFrameTagOffset, tags[i].data(), tags[i].size());
  }
}

Result<void, StorageError> decrypt_page(const Key32& data_key, const PageMacState& mac_state,
                                        PageId page_id, FrameView frame, BodyMut body) {
  Tag32 tag = page_mac(mac_state, page_id, frame.subspan<0, kFrameIvSize>(),
                       frame.subspan<kFrameIvSize, kPageBodySize>());
  return decrypt_tagged_page(data_key, page_id, frame, tag, body);
}

Result<void, StorageError> decrypt_tagged_page(const Key32& data_key, PageId page_id,
                                               FrameView frame, const Tag32& computed_tag,
                                               BodyMut body) {
  if (!tags_equal_ct(computed_tag, frame.subspan<kFrameTagOffset, 32>())) {
    return fail(StorageError::page_tampered(page_id));
  }
  return decrypt_vouched_page(data_key, page_id, frame, body);
}

Result<void, StorageError> decrypt_vouched_page(const Key32& data_key, PageId page_id, FrameView frame,
                                                BodyMut body) {
  auto iv_bytes = frame.subspan<0, kFrameIvSize>();
  auto cipher = frame.subspan<kFrameIvSize, kPageBodySize>();
  Iv16 iv;
  std::copy(iv_bytes.begin(), iv_bytes.end(), iv.begin());
  // Never produced by `encrypt_page`; refuse rather than decrypt with a
  // wrapped counter.
  if (!ctr_fits(iv, kPageBodySize)) return fail(StorageError::page_tampered(page_id));
  (void)aes256_ctr_xor(data_key, iv, cipher, body);
  return {};
}

void decrypt_pages(const Key32& data_key, const HmacLanes& mac_lanes, std::span<const PageId> ids,
                   std::span<const uint8_t* const> frames, std::span<uint8_t* const> bodies,
                   std::span<Result<void, StorageError>> outcomes) {
  std::array<Tag32, kTagRun> tags;
  for (size_t first = 0; first < ids.size(); first += tags.size()) {
    const size_t m = std::min(tags.size(), ids.size() - first);
    frame_tags(mac_lanes, ids.subspan(first, m), frames.subspan(first, m), std::span(tags.data(), m));
    for (size_t i = 0; i < m; ++i) {
      outcomes[first + i] = decrypt_tagged_page(data_key, ids[first + i], FrameView(frames[first + i], kFrameSize),
                                                tags[i], BodyMut(bodies[first + i], kPageBodySize));
    }
  }
}

void encrypt_page_with_keys(const Key32& data_key, const Key32& mac_key, uint32_t page_mac_domain,
                            PageId page_id, BodyView body, FrameMut frame) {
  PageMacState state = hmac_sha256_begin_with_u32(mac_key, page_mac_domain);
  encrypt_page(data_key, state, page_id, body, frame);
}

}  // namespace dz::storage::PageCipher
