#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "storage/buffer/pool.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {
namespace {

struct Keys {
  Key32 data_key = random_key32();
  Key32 mac_key = random_key32();
  PageMacState mac = hmac_sha256_begin_with_u32(mac_key, 1);
};

using Frame = std::array<uint8_t, kFrameSize>;
using Body = std::array<uint8_t, kPageBodySize>;

Body sample_body() {
  Body body;
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 1);
  return body;
}

TEST(PageCipherTest, RoundTripsWithFreshIvs) {
  Keys k;
  Body body = sample_body();
  Frame a, b;
  PageCipher::encrypt_page(k.data_key, k.mac, 5, body, a);
  PageCipher::encrypt_page(k.data_key, k.mac, 5, body, b);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 16, a.begin() + 8176, b.begin() + 16));
  EXPECT_FALSE(std::equal(a.begin() + 8176, a.end(), b.begin() + 8176));
  for (const Frame* f : {&a, &b}) {
    Body out{};
    ASSERT_TRUE(PageCipher::decrypt_page(k.data_key, k.mac, 5, *f, out));
    EXPECT_EQ(out, body);
  }
  // The one-shot writer makes frames the prepared state accepts.
  Frame c;
  PageCipher::encrypt_page_with_keys(k.data_key, k.mac_key, 1, 5, body, c);
  Body out{};
  ASSERT_TRUE(PageCipher::decrypt_page(k.data_key, k.mac, 5, c, out));
  EXPECT_EQ(out, body);
  // The tag covers domain, id, IV and ciphertext exactly.
  std::vector<uint8_t> message = {1, 0, 0, 0, 5, 0, 0, 0};
  message.insert(message.end(), c.begin(), c.begin() + 8176);
  Tag32 tag = hmac_sha256_raw(k.mac_key.span(), message);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), c.begin() + 8176));
}

TEST(PageCipherTest, BatchIvsAreUsableDistinctAndCarriedInTheirFrames) {
  Keys k;
  Body body = sample_body();
  std::array<Iv16, 64> ivs;
  PageCipher::draw_frame_ivs(ivs);
  std::set<Iv16> seen(ivs.begin(), ivs.end());
  EXPECT_EQ(seen.size(), ivs.size());
  for (PageId id = 0; id < ivs.size(); ++id) {
    ASSERT_TRUE(ctr_fits(ivs[id], kPageBodySize));
    Frame f;
    PageCipher::encrypt_page_with_iv(k.data_key, k.mac, id, ivs[id], body, f);
    EXPECT_TRUE(std::equal(ivs[id].begin(), ivs[id].end(), f.begin()));
    Body out{};
    ASSERT_TRUE(PageCipher::decrypt_page(k.data_key, k.mac, id, f, out));
    EXPECT_EQ(out, body);
  }
}

// IVs come from random bytes drawn ahead in bulk, for frames and sealed
// payloads alike: over many draws of uneven sizes (crossing every refill),
// frames' and payloads' interleaved, no IV repeats, and a forked child
// never hands out the bytes its parent drew before the fork.
TEST(PageCipherTest, IvsNeverRepeatAcrossDrawsOrAFork) {
  const DataMacKeys payload_keys = derive_region_content_keys(random_key32());
  const uint8_t plaintext[3] = {1, 2, 3};
  std::set<Iv16> seen;
  size_t drawn = 0;
  for (size_t n = 1; drawn < 3000; n = n % 37 + 1) {
    std::vector<Iv16> ivs(n);
    PageCipher::draw_frame_ivs(ivs);
    for (const Iv16& iv : ivs) EXPECT_TRUE(seen.insert(iv).second);
    const std::vector<uint8_t> sealed = encrypt_payload(payload_keys, drawn, plaintext);
    Iv16 payload_iv;
    std::copy(sealed.begin(), sealed.begin() + 16, payload_iv.begin());
    EXPECT_TRUE(seen.insert(payload_iv).second);
    drawn += n + 1;
  }
  // Leave bytes drawn ahead, then fork: parent and child each take 8 IVs.
  std::array<Iv16, 1> warm;
  PageCipher::draw_frame_ivs(warm);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  std::array<Iv16, 8> mine;
  PageCipher::draw_frame_ivs(mine);
  if (child == 0) {
    const ssize_t wrote = write(fds[1], mine.data(), sizeof mine);
    _exit(wrote == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  std::array<Iv16, 8> theirs;
  ASSERT_EQ(read(fds[0], theirs.data(), sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fds[0]);
  close(fds[1]);
  std::set<Iv16> both(mine.begin(), mine.end());
  both.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(both.size(), mine.size() + theirs.size());
}

TEST(PageCipherTest, RefusesForeignOrAlteredFrames) {
  Keys k;
  Body body = sample_body();
  Frame frame;
  PageCipher::encrypt_page(k.data_key, k.mac, 5, body, frame);

  Frame zeros{};
  Body untouched, before;
  untouched.fill(0xCC);
  before.fill(0xCC);
  auto r = PageCipher::decrypt_page(k.data_key, k.mac, 5, zeros, untouched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "page page:5 failed MAC verification: data has been tampered with");
  EXPECT_EQ(untouched, before);  // no plaintext on failure

  auto moved = PageCipher::decrypt_page(k.data_key, k.mac, 6, frame, untouched);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().debug(), "PageTampered(PageId(6))");

  PageMacState other_domain = hmac_sha256_begin_with_u32(k.mac_key, 2);
  EXPECT_FALSE(PageCipher::decrypt_page(k.data_key, other_domain, 5, frame, untouched));

  std::mt19937_64 rng(7);
  for (int i = 0; i < 64; ++i) {
    Frame bad = frame;
    // Spread the samples over IV, ciphertext and tag.
    size_t byte = i < 16 ? static_cast<size_t>(i) : i >= 48 ? 8176 + rng() % 32 : 16 + rng() % 8160;
    bad[byte] ^= static_cast<uint8_t>(1u << (rng() % 8));
    auto flipped = PageCipher::decrypt_page(k.data_key, k.mac, 5, bad, untouched);
    ASSERT_FALSE(flipped) << byte;
    EXPECT_EQ(flipped.error().kind(), StorageErrorKind::PageTampered);
  }
  EXPECT_EQ(untouched, before);
}

TEST(BufferPoolTest, LoadVerifiesTagChecksumAndStructure) {
  Keys k;
  MemoryIo io;
  auto write = [&](PageId slot, const Page& page) {
    Frame frame;
    PageCipher::encrypt_page(k.data_key, k.mac, slot, page.bytes(), frame);
    ASSERT_TRUE(io.write_page(frame_offset(slot), frame));
  };
  auto load = [&](PageId id) {
    return BufferPool::load_page(io, id, frame_offset(id), k.data_key, k.mac);
  };

  Page good = Page::create(3, PageType::Leaf, 9);
  ASSERT_TRUE(leaf_node::put(good.bytes(), std::vector<uint8_t>{'k'}, ValueKind::Inline,
                             std::vector<uint8_t>{'v'}));
  page::update_checksum(good.bytes());
  write(3, good);
  auto loaded = load(3);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ((*loaded)->body, good.body);

  Page bad_sum = good;
  bad_sum.body[0] ^= 1;
  write(4, [&] { Page p = bad_sum; page::set_page_id(p.bytes(), 4); return p; }());
  EXPECT_EQ(load(4).error().display(),
            "page checksum mismatch on page page:4 (post-decrypt integrity failure)");

  write(5, good);  // a body carrying page id 3 in slot 5
  EXPECT_EQ(load(5).error().display(), "database file is corrupted");

  Page odd = Page::create(6, PageType::Leaf, 1);
  store_u16(&odd.body[12], 9);
  page::update_checksum(odd.bytes());
  write(6, odd);
  EXPECT_EQ(load(6).error().display(), "invalid page type 9 on page page:6");

  EXPECT_EQ(load(7).error().display(), "I/O error: read past end of memory");
  ASSERT_TRUE(io.set_len(frame_offset(8)));
  EXPECT_EQ(load(7).error().kind(), StorageErrorKind::PageTampered);
}

}  // namespace
}  // namespace dz::storage
