// The patch read in place against the copying decoder: for whole, cut and
// damaged patches (tombstones given values, kinds, lengths and bytes
// changed, entries after an earlier refusal damaged too) both must give the
// same entries or the same first error.
#include <gtest/gtest.h>

#include <random>

#include "base/le.hpp"
#include "sync/patch/patch_view.hpp"

namespace dz::sync {
namespace {

SyncPatch random_patch(std::mt19937_64& rng, bool crdt) {
  SyncPatch p;
  p.crdt = crdt;
  p.source_node_id = rng();
  const size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    Bytes key(rng() % 20);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Bytes payload(rng() % 40);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    const EntryKind kind = rng() % 3 == 0 ? EntryKind::Tombstone : EntryKind::Put;
    if (crdt) {
      const CrdtVersion v{static_cast<int64_t>(rng()), static_cast<int32_t>(rng()), rng()};
      p.entries.push_back({v, key, encode_crdt_value(v, kind, payload), kind});
    } else {
      p.entries.push_back({std::nullopt, key, kind == EntryKind::Put ? payload : Bytes{}, kind});
    }
  }
  return p;
}

// The offsets of the entries' headers in the encoded patch.
std::vector<size_t> entry_offsets(const SyncPatch& p) {
  std::vector<size_t> at;
  size_t o = kPatchHeaderSize;
  for (const PatchEntry& e : p.entries) {
    at.push_back(o);
    o += (p.crdt ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize) + e.key.size() + e.value.size();
  }
  return at;
}

// A few damages, each at a random entry: a plain put turned into a
// tombstone (which then carries a value), a kind byte, a value length, any
// byte, or the end cut off.
Bytes damaged(const SyncPatch& p, std::mt19937_64& rng) {
  Bytes b = *p.encode(p.encoded_length());
  const std::vector<size_t> at = entry_offsets(p);
  for (int d = rng() % 4; d > 0 && !at.empty(); --d) {
    const size_t o = at[rng() % at.size()];
    if (o + kPlainEntryHeaderSize > b.size()) continue;  // cut off by an earlier damage
    switch (rng() % 5) {
      case 0: b[o + 6] = 1; break;
      case 1: b[o + 6] = static_cast<uint8_t>(rng() % 4); break;
      case 2: store_u32(b.data() + o + 2, load_u32(b.data() + o + 2) + static_cast<uint32_t>(rng() % 3) - 1); break;
      case 3: b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
      default: b.resize(o + rng() % (b.size() - o)); break;
    }
  }
  return b;
}

std::string copied(const Bytes& b) {
  auto r = SyncPatch::decode(b);
  if (!r) return r.error().display();
  std::string s = "ok " + std::to_string(r->entries.size());
  for (const PatchEntry& e : r->entries)
    s += " " + std::to_string(e.key.size()) + "/" + std::to_string(e.value.size()) + "/" +
         std::to_string(static_cast<int>(e.kind));
  return s;
}

std::string in_place(const Bytes& b) {
  auto r = PatchView::decode(b);
  if (!r) return r.error().display();
  EXPECT_TRUE(r->validated());
  std::string s = "ok " + std::to_string(r->size());
  for (const PatchEntryView& e : *r)
    s += " " + std::to_string(e.key.size()) + "/" + std::to_string(e.value.size()) + "/" +
         std::to_string(static_cast<int>(e.kind));
  return s;
}

TEST(PatchView, DecodesAsTheCopyingDecoderWithTheSameFirstError) {
  const uint64_t seed = 0x5EED0060;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  int refused = 0;
  for (int round = 0; round < 2000; ++round) {
    const SyncPatch p = random_patch(rng, round % 4 == 0);
    const Bytes b = round % 8 == 1 ? *p.encode(p.encoded_length()) : damaged(p, rng);
    const std::string expected = copied(b);
    ASSERT_EQ(in_place(b), expected) << "round " << round;
    refused += expected.rfind("ok", 0) != 0;
  }
  EXPECT_GT(refused, 500);
}

TEST(PatchView, ParsedViewIsValidatedOnlyWhenAsked) {
  SyncPatch p{{{std::nullopt, Bytes{1}, Bytes{}, EntryKind::Tombstone}}, 0, false};
  Bytes b = *p.encode(p.encoded_length());
  auto parsed = PatchView::parse(b);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->validated());
  EXPECT_TRUE(PatchView::decode(b)->validated());
}

}  // namespace
}  // namespace dz::sync
