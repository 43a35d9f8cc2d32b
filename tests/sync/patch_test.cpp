// The patch format: its byte layout, every refusal with its exact text, and
// a seeded round trip with truncations and byte flips that must always end
// in a value or an error, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/le.hpp"
#include "sync/protocol/records.hpp"
#include "sync/patch/sync_patch.hpp"

namespace dz::sync {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes header(uint32_t count, uint8_t flags = 0, uint64_t node = 0) {
  SyncPatch p;
  p.crdt = flags == 1;
  p.source_node_id = node;
  Bytes b = *p.encode(18);
  b[5] = flags;
  store_u32(b.data() + 14, count);
  return b;
}

std::string decode_error(const Bytes& b) {
  auto r = SyncPatch::decode(b);
  return r ? "ok" : r.error().display();
}

PatchEntry crdt_entry(EntryKind kind, CrdtVersion v, const Bytes& payload) {
  return {v, bytes("k"), encode_crdt_value(v, kind, payload), kind};
}

TEST(SyncPatchFormat, EmptyPatchLayout) {
  SyncPatch p;
  p.source_node_id = 0x0102030405060708;
  Bytes b = *p.encode(p.encoded_length());
  ASSERT_EQ(b.size(), 18u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x43, 0x4E, 0x59, 0x53, 0x02, 0x00}));
  EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 14), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(b.begin() + 14, b.end()), (Bytes{0, 0, 0, 0}));
  auto back = SyncPatch::decode(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  p.entries.push_back({std::nullopt, bytes("k"), bytes("v"), EntryKind::Put});
  b = *p.encode(p.encoded_length());
  EXPECT_EQ(Bytes(b.begin() + 14, b.begin() + 18), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(b.size(), p.encoded_length());
}

TEST(SyncPatchFormat, DecodeRefusals) {
  Bytes one_entry = *SyncPatch{{{std::nullopt, bytes("k"), bytes("v"), EntryKind::Put}}, 0, false}.encode(64);
  Bytes trailing = one_entry;
  trailing.push_back(0);
  Bytes bad_kind = one_entry;
  bad_kind[18 + 6] = 2;
  Bytes long_key = header(1);
  long_key.resize(18 + 7 + 2049);
  store_u16(long_key.data() + 18, 2049);
  Bytes big_value = header(1);
  big_value.resize(18 + 7);
  store_u32(big_value.data() + 20, 67106767);
  Bytes short_entry = header(1);
  short_entry.resize(18 + 7);
  store_u16(short_entry.data() + 18, 5);
  Bytes tombstone_value = one_entry;
  tombstone_value[18 + 6] = 1;
  Bytes magic = header(0);
  std::copy_n("SYNC", 4, magic.begin());
  Bytes version = header(0);
  version[4] = 1;
  Bytes crdt_tail = *SyncPatch{{crdt_entry(EntryKind::Tombstone, {1, 2, 3}, {})}, 0, true}.encode(64);
  crdt_tail.push_back(0);
  store_u32(crdt_tail.data() + 18 + 2, 25);

  const struct {
    const char* name;
    Bytes input;
    std::string text;
  } cases[] = {
      {"seventeen bytes", Bytes(17, 0), "patch data truncated: expected at least 18 bytes, got 17"},
      {"wrong magic", magic, "invalid patch magic: expected 0x53594e43, got 0x434e5953"},
      {"version 1", version, "unsupported patch version: 1"},
      {"flags 2", header(0, 2), "unsupported patch flags: 0x02"},
      {"count beyond the bytes", [] { Bytes b = header(1); b.resize(20); return b; }(),
       "invalid patch entry count 1: maximum is 0"},
      {"trailing byte", trailing, "patch has 28 bytes, but entries end at 27"},
      {"entry kind 2", bad_kind, "invalid entry kind: 2"},
      {"key 2049", long_key, "invalid patch entry 0: key is 2049 bytes, maximum is 2048"},
      {"value over the sync limit", big_value, "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766"},
      {"entry runs past the end", short_entry, "patch data truncated: expected at least 30 bytes, got 25"},
      {"plain tombstone with a value", tombstone_value, "invalid patch entry 0: physical tombstone carries a value"},
      {"25-byte CRDT tombstone", crdt_tail, "invalid CRDT patch entry 0: encoded tombstone carries trailing data"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.input), c.text) << c.name;
  EXPECT_EQ(SyncPatch::decode(nullptr, 67108860).error().display(),
            "serialized patch is 67108860 bytes, sync payload limit is 67108859");
}

TEST(SyncPatchFormat, ValidateChecksInOrder) {
  const CrdtVersion v{5, 1, 9};
  auto with = [](PatchEntry e, bool crdt) { return SyncPatch{{std::move(e)}, 0, crdt}; };
  PatchEntry padded = crdt_entry(EntryKind::Tombstone, v, {});
  padded.value.push_back(0);
  padded.value[2] = 1;
  PatchEntry wrong_kind = crdt_entry(EntryKind::Put, v, bytes("x"));
  wrong_kind.value[0] = 1;
  PatchEntry bad_kind = crdt_entry(EntryKind::Put, v, bytes("x"));
  bad_kind.value[0] = 7;
  PatchEntry other_version = crdt_entry(EntryKind::Put, v, bytes("x"));
  other_version.version->tiebreak = 10;
  PatchEntry no_version = crdt_entry(EntryKind::Put, v, bytes("x"));
  no_version.version.reset();
  PatchEntry short_value{v, bytes("k"), Bytes(23, 0), EntryKind::Put};
  PatchEntry versioned_plain{v, bytes("k"), bytes("v"), EntryKind::Put};
  PatchEntry over_sync_limit{std::nullopt, bytes("k"), Bytes(67106767, 0), EntryKind::Put};

  const struct {
    const char* name;
    SyncPatch patch;
    std::string text;
  } cases[] = {
      {"padding before tombstone tail", with(padded, true), "invalid CRDT patch entry 0: encoded padding is not canonical"},
      {"kind mismatch", with(wrong_kind, true), "invalid CRDT patch entry 0: wire kind Put does not match encoded kind Tombstone"},
      {"kind byte 7", with(bad_kind, true), "invalid CRDT patch entry 0: invalid CRDT entry kind: 7"},
      {"version mismatch", with(other_version, true), "invalid CRDT patch entry 0: wire metadata does not match encoded metadata"},
      {"missing version", with(no_version, true), "invalid CRDT patch entry 0: metadata is missing"},
      {"short CRDT value", with(short_value, true),
       "invalid CRDT patch entry 0: CRDT value too short: expected at least 24 bytes, got 23"},
      {"plain entry with a version", with(versioned_plain, false), "invalid patch entry 0: non-CRDT patch carries CRDT metadata"},
      {"value over the sync limit", with(over_sync_limit, false),
       "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
      {"key 2049", with({std::nullopt, Bytes(2049, 1), {}, EntryKind::Put}, false),
       "invalid patch entry 0: key is 2049 bytes, maximum is 2048"},
  };
  for (const auto& c : cases) {
    auto r = c.patch.validate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  EXPECT_TRUE(with({std::nullopt, bytes("k"), {}, EntryKind::Tombstone}, false).validate());
}

SyncPatch random_patch(std::mt19937_64& rng) {
  SyncPatch p;
  p.crdt = rng() % 2 == 0;
  p.source_node_id = rng();
  const size_t n = rng() % 8;
  for (size_t i = 0; i < n; ++i) {
    Bytes key(rng() % 40);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Bytes payload(rng() % 100);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const EntryKind kind = rng() % 3 == 0 ? EntryKind::Tombstone : EntryKind::Put;
    if (p.crdt) {
      const CrdtVersion v{static_cast<int64_t>(rng()), static_cast<int32_t>(rng()), rng()};
      p.entries.push_back({v, key, encode_crdt_value(v, kind, payload), kind});
    } else {
      p.entries.push_back({std::nullopt, key, kind == EntryKind::Put ? payload : Bytes{}, kind});
    }
  }
  return p;
}

TEST(SyncPatchFormat, SeededRoundTripAndDamage) {
  const uint64_t seed = 0x5EED0001;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const SyncPatch p = random_patch(rng);
    ASSERT_TRUE(p.validate());
    const Bytes b = *p.encode(p.encoded_length());
    ASSERT_EQ(b.size(), p.encoded_length());
    auto back = SyncPatch::decode(b);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, p);
    // Damaged forms decode to some patch or to an error, never past the end.
    const Bytes cut(b.begin(), b.begin() + static_cast<long>(rng() % b.size()));
    EXPECT_FALSE(SyncPatch::decode(cut));
    Bytes flipped = b;
    flipped[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (auto r = SyncPatch::decode(flipped)) {
      EXPECT_TRUE(r->validate());
    }
  }
}

}  // namespace
}  // namespace dz::sync
