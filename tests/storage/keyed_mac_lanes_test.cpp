// Tags of messages under keys of their own, computed side by side, must be
// the tags computed one by one: checked against OpenSSL's one-shot HMAC
// over seeded random keys and lengths, mixed in every batch (lanes finish
// at different blocks and take the next message), for batch sizes around
// the lane counts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "storage/crypto/hmac_keyed_lanes.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "storage/crypto/payload_cipher_many.hpp"
#include "storage/hmac_oracle.hpp"

namespace dz::storage {
namespace {

using test_hmac::oracle;
using test_hmac::random_bytes_of;

// Message lengths on either side of each padding edge (55 and 56 bytes
// fit the length in their last block or not, 63 to 65 straddle a block),
// an atom-sized one and a long one; keys short, of a block, and longer
// (hashed first).
constexpr size_t kMessageLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1264, 5000};
constexpr size_t kKeyLengths[] = {0, 1, 32, 63, 64, 65, 100};

struct Batch {
  std::vector<std::vector<uint8_t>> keys, heads, bodies;
  std::vector<KeyedMessage> messages;
};

Batch random_batch(std::mt19937_64& rng, size_t n) {
  Batch b;
  for (size_t i = 0; i < n; ++i) {
    const size_t length = kMessageLengths[rng() % std::size(kMessageLengths)];
    const size_t head = std::min<size_t>(length, rng() % 3 == 0 ? 0 : 8);
    b.keys.push_back(random_bytes_of(rng, rng() % 4 == 0 ? kKeyLengths[rng() % std::size(kKeyLengths)] : 32));
    b.heads.push_back(random_bytes_of(rng, head));
    b.bodies.push_back(random_bytes_of(rng, length - head));
  }
  for (size_t i = 0; i < n; ++i) b.messages.push_back({b.keys[i], b.heads[i], b.bodies[i]});
  return b;
}

void expect_oracle_tags(const Batch& b, const std::vector<Tag32>& tags) {
  for (size_t i = 0; i < b.messages.size(); ++i) {
    std::vector<uint8_t> whole = b.heads[i];
    whole.insert(whole.end(), b.bodies[i].begin(), b.bodies[i].end());
    ASSERT_EQ(tags[i], oracle(b.keys[i], whole)) << "message " << i << " of length " << whole.size();
  }
}

TEST(KeyedMacLanesTest, MixedKeysAndLengthsEqualOneShotHmac) {
  std::mt19937_64 rng(60);
  for (size_t n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("n " + std::to_string(n) + " round " + std::to_string(round));
      const Batch b = random_batch(rng, n);
      std::vector<Tag32> in_lanes(n), chosen(n);
      hmac_sha256_each_in_lanes(b.messages, in_lanes);
      expect_oracle_tags(b, in_lanes);
      hmac_sha256_each(b.messages, chosen);
      expect_oracle_tags(b, chosen);
    }
  }
}

TEST(KeyedMacLanesTest, EqualLengthsUnderDistinctKeysEqualOneShotHmac) {
  // Every lane finishes at the same block: the batch's lanes all turn from
  // inner to outer hash at once, and all take their next message at once.
  std::mt19937_64 rng(61);
  for (size_t length : kMessageLengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    Batch b;
    for (size_t i = 0; i < 37; ++i) {
      b.keys.push_back(random_bytes_of(rng, 32));
      b.heads.push_back({});
      b.bodies.push_back(random_bytes_of(rng, length));
    }
    for (size_t i = 0; i < 37; ++i) b.messages.push_back({b.keys[i], b.heads[i], b.bodies[i]});
    std::vector<Tag32> tags(37);
    hmac_sha256_each_in_lanes(b.messages, tags);
    expect_oracle_tags(b, tags);
  }
}

TEST(KeyedMacLanesTest, EveryBatchSizeAndSplitEqualsOneShotHmac) {
  // Every batch size from one message to past a wide run, both roads (the
  // chosen one, and the widest whatever the size), lengths up to a few
  // pages mixed in each batch, and the head and body split anywhere
  // (empty head, empty body, mid-block, on a block edge).
  std::mt19937_64 rng(65);
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE("n " + std::to_string(n));
    Batch b;
    for (size_t i = 0; i < n; ++i) {
      const size_t length = rng() % 4 == 0 ? 8192 * (1 + rng() % 3) + rng() % 65
                                           : kMessageLengths[rng() % std::size(kMessageLengths)];
      const size_t head = rng() % (length + 1);
      b.keys.push_back(random_bytes_of(rng, rng() % 4 == 0 ? kKeyLengths[rng() % std::size(kKeyLengths)] : 32));
      b.heads.push_back(random_bytes_of(rng, head));
      b.bodies.push_back(random_bytes_of(rng, length - head));
    }
    for (size_t i = 0; i < n; ++i) b.messages.push_back({b.keys[i], b.heads[i], b.bodies[i]});
    std::vector<Tag32> in_lanes(n), chosen(n);
    hmac_sha256_each_in_lanes(b.messages, in_lanes);
    expect_oracle_tags(b, in_lanes);
    hmac_sha256_each(b.messages, chosen);
    expect_oracle_tags(b, chosen);
  }
}

TEST(KeyedMacLanesTest, FewerTagSlotsThanMessagesTagsOnlyThose) {
  std::mt19937_64 rng(62);
  const Batch b = random_batch(rng, 20);
  std::vector<Tag32> tags(12);
  hmac_sha256_each_in_lanes(b.messages, tags);
  Batch first = b;
  first.messages.resize(12);
  expect_oracle_tags(first, tags);
}

TEST(KeyedMacLanesTest, PayloadsSealedTogetherOpenAlone) {
  // The value opened one by one checks the tag computed alone over the
  // context, IV and ciphertext and decrypts with the IV in front: the batch
  // wrote the bytes encrypt_payload would have for that IV.
  std::mt19937_64 rng(63);
  for (size_t n : {1, 4, 5, 16, 21}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<DataMacKeys> keys;
    std::vector<std::vector<uint8_t>> plains;
    std::vector<PayloadToSeal> payloads(n);
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Key32 root;
      for (size_t k = 0; k < root.size(); ++k) root.data()[k] = static_cast<uint8_t>(rng());
      keys.push_back(derive_region_content_keys(root));
      plains.push_back(random_bytes_of(rng, kMessageLengths[rng() % std::size(kMessageLengths)]));
    }
    for (size_t i = 0; i < n; ++i) payloads[i] = PayloadToSeal{&keys[i], rng(), plains[i]};
    std::vector<std::vector<uint8_t>> sealed(n);
    encrypt_payloads(payloads, sealed);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(sealed[i].size(), plains[i].size() + kPayloadOverhead) << i;
      auto opened = decrypt_payload(keys[i], payloads[i].context, sealed[i]);
      ASSERT_TRUE(opened) << i;
      EXPECT_EQ(*opened, plains[i]) << i;
      EXPECT_FALSE(decrypt_payload(keys[i], payloads[i].context + 1, sealed[i])) << i;
      if (n > 1) {
        EXPECT_FALSE(decrypt_payload(keys[(i + 1) % n], payloads[i].context, sealed[i])) << i;
      }
    }
  }
}

TEST(KeyedMacLanesTest, PayloadsOpenedTogetherOpenAsAlone) {
  // Each value of a batch opens as decrypt_payload opens it alone: intact
  // ones to their plaintext; a changed byte, a wrong context, another
  // value's keys or a value too short for a tag to RegionSealTampered.
  std::mt19937_64 rng(64);
  for (size_t n : {1, 4, 5, 16, 21}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<DataMacKeys> keys;
    std::vector<std::vector<uint8_t>> sealed;
    std::vector<uint64_t> contexts;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      Key32 root;
      for (size_t k = 0; k < root.size(); ++k) root.data()[k] = static_cast<uint8_t>(rng());
      keys.push_back(derive_region_content_keys(root));
      contexts.push_back(rng());
      sealed.push_back(encrypt_payload(keys[i], contexts[i],
                                       random_bytes_of(rng, kMessageLengths[rng() % std::size(kMessageLengths)])));
    }
    std::vector<PayloadToOpen> payloads(n);
    for (size_t i = 0; i < n; ++i) {
      payloads[i] = PayloadToOpen{&keys[i], contexts[i], sealed[i]};
      switch (rng() % 6) {
        case 0: sealed[i][rng() % sealed[i].size()] ^= 0x01; break;
        case 1: ++payloads[i].context; break;
        case 2: payloads[i].keys = &keys[(i + 1) % n]; break;
        case 3: sealed[i].resize(rng() % kPayloadOverhead); break;
        default: break;
      }
      payloads[i].sealed = sealed[i];
    }
    std::vector<Result<std::vector<uint8_t>, StorageError>> opened(n);
    decrypt_payloads(payloads, opened);
    for (size_t i = 0; i < n; ++i) {
      auto alone = decrypt_payload(*payloads[i].keys, payloads[i].context, payloads[i].sealed);
      ASSERT_EQ(opened[i].has_value(), alone.has_value()) << i;
      if (alone) {
        EXPECT_EQ(*opened[i], *alone) << i;
      } else {
        EXPECT_EQ(opened[i].error().kind(), StorageErrorKind::RegionSealTampered) << i;
      }
    }
  }
}

}  // namespace
}  // namespace dz::storage
