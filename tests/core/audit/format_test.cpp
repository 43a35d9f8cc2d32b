#include <gtest/gtest.h>

#include <cstring>

#include "base/le.hpp"
#include "core/audit/format.hpp"
#include "core/audit/rotation_record.hpp"
#include "base/utf8.hpp"

namespace dz::core::audit {
namespace {

AuditKey test_key(uint8_t fill = 7) {
  AuditKey k;
  std::fill(k.data(), k.data() + k.size(), fill);
  return k;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AuditFormat, EntrySizesAtDetailBounds) {
  for (size_t d : {size_t{0}, kMaxDetail}) {
    std::vector<uint8_t> detail(d, 0xAB);
    auto covered = entry_covered_bytes(1, 2, 3, detail);
    auto entry = encode_entry(covered, chain_tag(test_key(), {}, covered));
    EXPECT_EQ(entry.size(), d + 60);
    EXPECT_EQ(load_u32(entry.data()), kEntryMagic);
    EXPECT_EQ(load_u32(entry.data() + 4), 56 + d);
    EXPECT_EQ(load_u16(entry.data() + 26), d);
  }
  // The magics read reversed on disk.
  auto covered = entry_covered_bytes(0, 1, 2, {});
  auto entry = encode_entry(covered, {});
  EXPECT_EQ(std::memcmp(entry.data(), "RTNE", 4), 0);
  AuditHeader h;
  EXPECT_EQ(std::memcmp(h.encode().data(), "TDUA", 4), 0);
}

TEST(AuditFormat, HeaderRoundTripAndChainStart) {
  AuditHeader h;
  h.version = 2;
  h.file_id = 0x1122334455667788;
  h.created = 99;
  h.declared_count = 5;
  h.seed.fill(0x5A);
  auto b = h.encode();
  EXPECT_EQ(load_u64(b.data() + 24), 5u);
  auto d = AuditHeader::decode(b);
  EXPECT_EQ(d.file_id, h.file_id);
  EXPECT_EQ(d.created, 99u);
  EXPECT_EQ(d.seed, h.seed);
  EXPECT_EQ(d.chain_start(), h.seed);
  d.version = 1;
  EXPECT_EQ(d.chain_start(), ChainValue{});  // version 1 ignores its seed
}

TEST(AuditFormat, TagCoversEveryFieldButTheMagic) {
  const auto key = test_key();
  ChainValue prev;
  prev.fill(3);
  auto covered = entry_covered_bytes(123456789, 42, 5, bytes_of(std::string("\x03\x00" "abc", 5)));
  const auto tag = chain_tag(key, prev, covered);
  EXPECT_TRUE(chain_tag_matches(key, prev, covered, tag));
  for (size_t i = 0; i < covered.size(); ++i) {
    auto changed = covered;
    changed[i] ^= 1;
    EXPECT_FALSE(chain_tag_matches(key, prev, changed, tag)) << "byte " << i;
  }
  auto other_prev = prev;
  other_prev[31] ^= 0x80;
  EXPECT_FALSE(chain_tag_matches(key, other_prev, covered, tag));
  EXPECT_FALSE(chain_tag_matches(test_key(8), prev, covered, tag));
}

TEST(AuditFormat, EventNames) {
  EXPECT_EQ(audit_event_name(1), "Database created");
  EXPECT_EQ(audit_event_name(8), "Integrity check performed");
  EXPECT_EQ(audit_event_name(0), "");
  EXPECT_EQ(audit_event_name(9), "");
}

TEST(AuditFormat, DetailDecodeAndDisplay) {
  struct Case {
    uint16_t type;
    std::vector<uint8_t> detail;
    AuditEventDetail::Kind kind;
    std::string display;
  };
  using K = AuditEventDetail::Kind;
  const std::vector<Case> cases = {
      {1, {0, 0}, K::Created, "AES-256-CTR, Argon2id"},
      {1, {0, 1}, K::Created, "AES-256-CTR, PBKDF2-HMAC-SHA256"},
      {1, {1, 1}, K::Created, "legacy ChaCha20 request recorded; effective AES-256-CTR, PBKDF2-HMAC-SHA256"},
      {1, {1, 0}, K::Created, "legacy ChaCha20 request recorded; effective AES-256-CTR, Argon2id"},
      {1, {2, 0}, K::Raw, "2 undecoded bytes"},
      {1, {0, 2}, K::Raw, "2 undecoded bytes"},
      {1, {}, K::Raw, "0 undecoded bytes"},
      {2, {}, K::None, ""},
      {3, {9}, K::Raw, "1 undecoded bytes"},
      {5, bytes_of(std::string("\x03\x00" "a/b", 5)), K::Text, "a/b"},
      {6, bytes_of(std::string("\x00\x00", 2)), K::Text, ""},
      {7, bytes_of(std::string("\x0a\x00" "123456789", 11)), K::Raw, "11 undecoded bytes"},
      {5, {0x01, 0x00, 0xFF}, K::Raw, "3 undecoded bytes"},
      {5, {0x01}, K::Raw, "1 undecoded bytes"},
      {8, {0, 0, 0, 0}, K::Count, "no errors"},
      {8, {1, 0, 0, 0}, K::Count, "1 error"},
      {8, {0xFF, 0xFF, 0xFF, 0xFF}, K::Count, "4294967295 errors"},
      {8, {1, 0, 0}, K::Raw, "3 undecoded bytes"},
  };
  for (const auto& c : cases) {
    auto d = AuditEventDetail::decode(c.type, c.detail);
    EXPECT_EQ(d.kind, c.kind) << c.display;
    EXPECT_EQ(d.display(), c.display);
  }
  EXPECT_EQ(AuditEventDetail::decode(8, integrity_count_detail(2)).display(), "2 errors");
  EXPECT_EQ(AuditEventDetail::decode(1, created_detail(true)).display(), "AES-256-CTR, PBKDF2-HMAC-SHA256");
}

TEST(AuditFormat, LossyUtf8ReplacesMaximalInvalidParts) {
  auto lossy = [](std::string_view s) { return utf8_lossy(bytes_of(s)); };
  EXPECT_EQ(lossy("plain/ascii"), "plain/ascii");
  EXPECT_EQ(lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid byte by byte.
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(utf8_valid(bytes_of("\xF0\x9F\x98\x80")));
  EXPECT_FALSE(utf8_valid(bytes_of("\xF4\x90\x80\x80")));
}

TEST(AuditRotationRecord, RoundTripAndChecksInOrder) {
  const auto key = test_key();
  RotationRecord r{0xDEADBEEF, 77, 3, {0, 1, 2}};
  auto bytes = encode_rotation_record(kPreparedTag, r, key).value();
  ASSERT_EQ(bytes.size(), 68u + 12);
  EXPECT_EQ(std::memcmp(bytes.data(), "VTLROT01", 8), 0);
  EXPECT_EQ(decode_rotation_record(bytes, kPreparedTag, key).value(), r);

  auto fails_with = [&](std::vector<uint8_t> b, const RecordTag& tag = kPreparedTag) {
    auto d = decode_rotation_record(b, tag, key);
    return d ? std::string("ok") : std::string(d.error());
  };
  EXPECT_EQ(fails_with({bytes.begin(), bytes.begin() + 67}), "audit rotation record is truncated");
  EXPECT_EQ(fails_with(bytes, kCommittedTag), "audit rotation record has invalid magic");
  auto b = bytes;
  b[8] = 2;
  EXPECT_EQ(fails_with(b), "audit rotation record has unknown version");
  b = bytes;
  b.push_back(0);
  EXPECT_EQ(fails_with(b), "audit rotation record has inconsistent generation count");
  EXPECT_EQ(fails_with(encode_rotation_record(kPreparedTag, r, test_key(9)).value()),
            "audit rotation record authentication failed");
  auto with = [&](RotationRecord rr) { return encode_rotation_record(kPreparedTag, rr, key).value(); };
  EXPECT_EQ(fails_with(with({1, 2, 0, {0}})), "audit rotation record has zero retention");
  EXPECT_EQ(fails_with(with({1, 2, 1, {}})), "audit rotation record has an invalid generation list");
  EXPECT_EQ(with({1, 2, 1, {}}).size(), 68u);
  EXPECT_EQ(fails_with(with({1, 2, 1, {1}})), "audit rotation record has an invalid generation list");
  EXPECT_EQ(fails_with(with({1, 2, 1, {0, 2}})), "audit rotation record has an invalid generation list");
}

TEST(AuditRotationRecord, SizeBound) {
  RotationRecord r{1, 2, 1, {}};
  // 36 + 4n may be at most 16 MiB - 32.
  r.generations.resize((kRecordMaxCovered - 36) / 4);
  for (size_t i = 0; i < r.generations.size(); ++i) r.generations[i] = static_cast<uint32_t>(i);
  auto ok = encode_rotation_record(kCommittedTag, r, test_key());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), kRecordMaxSize);
  EXPECT_TRUE(decode_rotation_record(*ok, kCommittedTag, test_key()));
  r.generations.push_back(static_cast<uint32_t>(r.generations.size()));
  auto too_big = encode_rotation_record(kCommittedTag, r, test_key());
  ASSERT_FALSE(too_big);
  EXPECT_STREQ(too_big.error(), "audit rotation record is too large");
}

}  // namespace
}  // namespace dz::core::audit
