// The sync message codec: byte layouts, every decoding refusal with its
// exact text, encoding limits, and a seeded round trip of random messages
// whose truncations and byte flips give a message or an error.
#include <gtest/gtest.h>

#include <random>

#include "base/le.hpp"
#include "sync/protocol/sync_message.hpp"

namespace dz::sync {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes b(5 + payload.size());
  b[0] = type;
  store_u32(b.data() + 1, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) {
    uint8_t t[4];
    store_u32(t, x);
    b.insert(b.end(), t, t + 4);
  }
  return b;
}

std::string decode_error(const Bytes& b) {
  auto r = SyncMessage::decode(b);
  return r ? std::string("ok: ") + r->name() : r.error().display();
}

TEST(SyncMessageCodec, DecodeRefusals) {
  Bytes length_field(5, 0);
  length_field[0] = 8;
  store_u32(length_field.data() + 1, 67108860);
  Bytes digest_type0 = u32s({1, 7});
  digest_type0.resize(4 + 38);  // page type 0
  Bytes digest_children = u32s({1, 7});
  digest_children.resize(4 + 38);
  store_u16(digest_children.data() + 8, 2);
  store_u32(digest_children.data() + 4 + 34, 1014);
  Bytes entry_key = u32s({1});
  entry_key.resize(4 + 7);
  store_u16(entry_key.data() + 4, 2049);
  Bytes entry_type = u32s({1});
  entry_type.resize(4 + 7);
  entry_type[4 + 6] = 3;
  Bytes bad_utf8 = u32s({3});
  bad_utf8.insert(bad_utf8.end(), {'a', 0xFF, 'b'});

  const struct {
    const char* name;
    Bytes input;
    std::string text;
  } cases[] = {
      {"four bytes", Bytes(4, 8), "message header: expected at least 5 bytes, got 4"},
      {"length field 67108860", length_field, "sync message is 67108865 bytes, maximum is 67108864"},
      {"one byte surplus", [] { Bytes b = frame(8, {}); b.push_back(0); return b; }(),
       "message frame: expected exactly 5 bytes, got 6"},
      {"payload missing", [] { Bytes b = frame(8, {}); store_u32(b.data() + 1, 3); return b; }(),
       "message payload: expected at least 8 bytes, got 5"},
      {"type 12", frame(12, {}), "unknown message type: 12"},
      {"type 0", frame(0, {}), "unknown message type: 0"},
      {"Done with a byte", frame(8, {0}), "Done: expected exactly 0 bytes, got 1"},
      {"TableListRequest 2", frame(18, {2}), "TableListRequest crdt_aware: invalid boolean byte 2"},
      {"HelloAck in_sync 5", [] { Bytes p(42, 0); p[40] = 5; return frame(17, p); }(), "HelloAck in_sync: invalid boolean byte 5"},
      {"DigestRequest count 3 in 8 bytes", frame(2, u32s({3, 9})), "DigestRequest: count 3 exceeds the 1 entries present"},
      {"page type 0", frame(3, digest_type0), "invalid page type in page digest: 0"},
      {"1014 children", frame(3, digest_children), "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {"key 2049", frame(5, entry_key), "DiffEntry key length 2049 is invalid; maximum is 2048"},
      {"value type 3", frame(5, entry_type), "invalid value type in diff entry: 3"},
      {"TableSyncEnd empty name", frame(21, {0, 0}), "TableSyncEnd name length 0 is invalid; maximum is 2048"},
      {"TableSyncBegin short", frame(20, {1}), "TableSyncBegin: expected at least 2 bytes, got 1"},
      {"TableInfo past the end", frame(19, [] { Bytes b = u32s({1}); b.resize(4 + 34); store_u16(b.data() + 4, 5); return b; }()),
       "TableInfo: expected at least 43 bytes, got 38"},
      {"Error text length", frame(9, u32s({2})), "Error: expected exactly 6 bytes, got 4"},
      {"PatchAck short", frame(7, Bytes(23, 0)), "PatchAck: expected exactly 24 bytes, got 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.text) << c.name;

  auto err = SyncMessage::decode(frame(9, bad_utf8));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->as<msg::Error>().message, "a\xEF\xBF\xBD" "b");
  auto empty_key = SyncMessage::decode(frame(5, [] { Bytes b = u32s({1}); b.resize(4 + 7); return b; }()));
  ASSERT_TRUE(empty_key);
  EXPECT_TRUE(empty_key->as<msg::EntriesResponse>().entries[0].key.empty());
  EXPECT_EQ(SyncError::protocol(SyncMessage::decode(frame(12, {})).error()).display(),
            "protocol error: unknown message type: 12");
}

TEST(SyncMessageCodec, EncodingLimitsAndLayout) {
  msg::EntriesResponse too_big;
  too_big.entries.push_back({{1}, Bytes(67106767, 0), 0});
  EXPECT_EQ(SyncMessage(too_big).encode().error().display(),
            "sync value is 67106767 bytes, maximum is 67106766; streaming sync is required");
  EXPECT_EQ(SyncMessage(msg::PatchData{Bytes(67108860, 0)}).encode().error().display(),
            "sync message is 67108865 bytes, maximum is 67108864");
  auto largest = SyncMessage(msg::PatchData{Bytes(67108859, 0)}).encode();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 67108864u);
  EXPECT_TRUE(SyncMessage::decode(*largest));
  EXPECT_EQ(SyncMessage(msg::TableSyncBegin{"", 1, {}}).encode().error().display(),
            "TableSyncBegin name length 0 is invalid; maximum is 2048");
  EXPECT_EQ(SyncMessage(msg::TableListResponse{{{std::string(2049, 'a'), 1, {}}}}).encode().error().display(),
            "TableInfo name length 2049 is invalid; maximum is 2048");
  EXPECT_EQ(SyncMessage(msg::DigestResponse{{{1, 1, {}, std::vector<uint32_t>(1014, 3)}}}).encode().error().display(),
            "PageDigest children: count 1014 exceeds the 1013 entries present");

  Bytes hello = *SyncMessage(msg::Hello{1, 0x01020304, {}, true}).encode();
  ASSERT_EQ(hello.size(), 46u);
  EXPECT_EQ(hello[0], 16);
  EXPECT_EQ(Bytes(hello.begin() + 5, hello.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Bytes(hello.begin() + 13, hello.begin() + 17), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(hello[45], 1);
  const struct {
    SyncMessage m;
    size_t size;
  } fixed[] = {{msg::HelloAck{}, 47}, {msg::PatchAck{}, 29}, {msg::Done{}, 5},
               {msg::PullRequest{}, 5}, {msg::PullResponse{}, 37}, {msg::TableListRequest{}, 6}};
  for (const auto& f : fixed) EXPECT_EQ(f.m.encode()->size(), f.size) << f.m.name();
}

Digest28 random_digest(std::mt19937_64& rng) {
  Digest28 d;
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

std::string random_name(std::mt19937_64& rng) {
  std::string s(1 + rng() % 12, ' ');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Bytes random_bytes(std::mt19937_64& rng, size_t max) {
  Bytes b(rng() % (max + 1));
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

SyncMessage random_message(std::mt19937_64& rng) {
  auto pages = [&] {
    std::vector<uint32_t> p(rng() % 5);
    for (auto& x : p) x = static_cast<uint32_t>(rng());
    return p;
  };
  switch (rng() % 16) {
    case 0: return msg::Hello{rng(), static_cast<uint32_t>(rng()), random_digest(rng), rng() % 2 == 0};
    case 1: return msg::HelloAck{rng(), static_cast<uint32_t>(rng()), random_digest(rng), rng() % 2 == 0, rng() % 2 == 0};
    case 2: return msg::DigestRequest{pages()};
    case 3: {
      msg::DigestResponse m;
      for (size_t i = rng() % 3; i > 0; --i)
        m.digests.push_back({static_cast<uint32_t>(rng()), static_cast<uint16_t>(1 + rng() % 4), random_digest(rng), pages()});
      return m;
    }
    case 4: return msg::EntriesRequest{pages()};
    case 5: {
      msg::EntriesResponse m;
      for (size_t i = rng() % 4; i > 0; --i)
        m.entries.push_back({random_bytes(rng, 20), random_bytes(rng, 50), static_cast<uint8_t>(rng() % 3)});
      return m;
    }
    case 6: return msg::PatchData{random_bytes(rng, 80)};
    case 7: return msg::PatchAck{rng(), rng(), rng()};
    case 8: return msg::Done{};
    case 9: return msg::Error{"failure " + std::to_string(rng())};
    case 10: return msg::PullRequest{};
    case 11: return msg::PullResponse{static_cast<uint32_t>(rng()), random_digest(rng)};
    case 12: return msg::TableListRequest{rng() % 2 == 0};
    case 13: {
      msg::TableListResponse m;
      for (size_t i = rng() % 4; i > 0; --i) m.tables.push_back({random_name(rng), static_cast<uint32_t>(rng()), random_digest(rng)});
      return m;
    }
    case 14: return msg::TableSyncBegin{random_name(rng), static_cast<uint32_t>(rng()), random_digest(rng)};
    default: return msg::TableSyncEnd{random_name(rng)};
  }
}

TEST(SyncMessageCodec, SeededRoundTripAndDamage) {
  for (uint64_t seed : {0x3E55A6Eull, 11ull, 12ull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const SyncMessage m = random_message(rng);
      auto b = m.encode();
      ASSERT_TRUE(b) << m.name() << ": " << b.error().display();
      auto back = SyncMessage::decode(*b);
      ASSERT_TRUE(back) << m.name() << ": " << back.error().display();
      EXPECT_EQ(*back, m) << m.name();
      const Bytes cut(b->begin(), b->begin() + static_cast<long>(rng() % b->size()));
      EXPECT_FALSE(SyncMessage::decode(cut)) << m.name();
      Bytes flipped = *b;
      flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (auto r = SyncMessage::decode(flipped)) {
        EXPECT_TRUE(r->encode()) << r->name();
      }
    }
  }
}

}  // namespace
}  // namespace dz::sync
