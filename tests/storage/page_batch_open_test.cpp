// Frames opened together (their tags computed side by side) must give what
// frames opened one by one give: the same body bytes, and for a tampered
// frame (a flipped byte anywhere, a frame filed under another page id) the
// same error, for that frame alone.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/page_cipher.hpp"

namespace dz::storage {
namespace {

TEST(PageBatchOpenTest, FramesOpenedTogetherEqualFramesOpenedAlone) {
  std::mt19937_64 rng(59);
  Key32 data_key, mac_key;
  for (size_t i = 0; i < 32; ++i) {
    data_key.data()[i] = static_cast<uint8_t>(rng());
    mac_key.data()[i] = static_cast<uint8_t>(rng());
  }
  const PageMacState state = hmac_sha256_begin_with_u32(mac_key, 5);
  const HmacLanes lanes = PageCipher::page_mac_lanes(mac_key, 5);
  size_t tampered = 0;
  // Up to past two runs of tags: a batch's runs, and their last groups
  // (pairs, a frame alone), each report their own frames' outcomes.
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 40;
    SCOPED_TRACE("round " + std::to_string(round) + " n " + std::to_string(n));
    std::vector<PageId> ids(n);
    std::vector<std::vector<uint8_t>> frames(n, std::vector<uint8_t>(kFrameSize));
    for (size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<PageId>(rng() % 100000);
      std::vector<uint8_t> body(kPageBodySize);
      for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
      PageCipher::encrypt_page(data_key, state, ids[i], BodyView(body.data(), kPageBodySize),
                               FrameMut(frames[i].data(), kFrameSize));
      switch (rng() % 4) {
        case 0:  // a flipped byte: IV, ciphertext or stored tag
          frames[i][rng() % kFrameSize] ^= static_cast<uint8_t>(1u << (rng() % 8));
          ++tampered;
          break;
        case 1:  // a sound frame asked for under another page id
          ids[i] ^= 1;
          ++tampered;
          break;
        default:
          break;
      }
    }
    std::vector<const uint8_t*> frame_ptrs;
    std::vector<std::vector<uint8_t>> together(n, std::vector<uint8_t>(kPageBodySize, 0xA5));
    std::vector<uint8_t*> body_ptrs;
    for (size_t i = 0; i < n; ++i) {
      frame_ptrs.push_back(frames[i].data());
      body_ptrs.push_back(together[i].data());
    }
    std::vector<Result<void, StorageError>> outcomes(n);
    PageCipher::decrypt_pages(data_key, lanes, ids, frame_ptrs, body_ptrs, outcomes);
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> alone(kPageBodySize, 0xA5);
      const auto one = PageCipher::decrypt_page(data_key, state, ids[i], FrameView(frames[i].data(), kFrameSize),
                                                BodyMut(alone.data(), kPageBodySize));
      ASSERT_EQ(outcomes[i].has_value(), one.has_value()) << "frame " << i;
      if (!one) {
        EXPECT_EQ(outcomes[i].error().display(), one.error().display()) << "frame " << i;
      }
      EXPECT_EQ(together[i], alone) << "frame " << i;
    }
  }
  EXPECT_GT(tampered, 100u);
}

}  // namespace
}  // namespace dz::storage
