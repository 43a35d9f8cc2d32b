// The sealed atom format: plaintext layout, sealing under a per-atom key and
// opening with every check in its order.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "mem/atoms/scrub.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_blob.hpp"
#include "storage/crypto/payload_cipher.hpp"

namespace dz::mem {
namespace {

using storage::Key32;

Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, k.size());
  return k;
}

std::vector<uint8_t> raw(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::string error_text(const MemoryError& e) { return e.display(); }

// Seals a plaintext given byte for byte (possibly malformed) under a fresh
// per-atom key, as a writer would have sealed it.
struct SealedRaw {
  std::vector<uint8_t> blob;
  storage::WrappedKey wrapped;
};
SealedRaw seal_raw(const Key32& wrap, int64_t id, std::span<const uint8_t> plaintext) {
  Key32 atom_key = storage::random_key32();
  SealedRaw out;
  out.blob = storage::encrypt_payload(storage::derive_region_content_keys(atom_key), static_cast<uint64_t>(id), plaintext);
  out.wrapped = storage::wrap_key32(wrap, atom_key);
  return out;
}

TEST(SealedBlob, LayoutAndParse) {
  const float emb[] = {1.5f, -2.0f};
  auto plain = build_sealed_blob(emb, "hi", "{\"a\":1}");
  ASSERT_EQ(plain.size(), 10u + 8 + 2 + 7);
  EXPECT_EQ(plain[0], 2);
  EXPECT_EQ(plain[1], 0);
  uint32_t bits;
  std::memcpy(&bits, &emb[0], 4);
  EXPECT_EQ(plain[2], bits & 0xff);
  EXPECT_EQ(plain[10], 2);  // text length
  EXPECT_EQ(std::string(plain.begin() + 14, plain.begin() + 16), "hi");
  auto decoded = decode_sealed_payload(plain);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->embedding, std::vector<float>({1.5f, -2.0f}));
  EXPECT_EQ(decoded->text, "hi");
  EXPECT_EQ(decoded->payload_json, "{\"a\":1}");
}

TEST(SealedBlob, MalformedPlaintexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    const char* error;
  } cases[] = {
      {"empty", {}, "sealed atom blob is truncated"},
      {"one byte", raw({0}), "sealed atom blob is truncated"},
      {"nine bytes", raw({0, 0, 0, 0, 0, 0, 0, 0, 0}), "sealed atom blob is truncated"},
      {"dim beyond end", raw({1, 0, 0, 0, 0}), "sealed atom blob is truncated"},
      {"text beyond end", raw({0, 0, 3, 0, 0, 0, 'a', 'b'}), "sealed atom blob is truncated"},
      {"payload beyond end", raw({0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'n'}), "sealed atom blob is truncated"},
      {"huge payload length", raw({0, 0, 0, 0, 0, 0, 255, 255, 255, 255}), "sealed atom blob is truncated"},
      {"trailing byte", raw({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, '1', 'x'}), "sealed atom blob has trailing bytes"},
      {"text not UTF-8", raw({0, 0, 1, 0, 0, 0, 0xff, 1, 0, 0, 0, '1'}), "sealed text is not valid UTF-8"},
      {"payload not UTF-8", raw({0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xc3}), "sealed payload is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decode_sealed_payload(c.plain);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
  }
}

TEST(SealedAtom, SealThenOpen) {
  Key32 wrap = key_of(7);
  const float emb[] = {0.25f, 0.5f, 1.0f};
  SealedPayload sealed = seal_atom(wrap, 42, emb, "the text", "{\"tag\":[1,\"x\"]}");
  EXPECT_EQ(sealed.sealed.size(), 48u + 10 + 12 + 8 + 15);
  auto opened = open_sealed_atom(wrap, sealed.wrapped_key, 42, sealed.sealed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->text, "the text");
  EXPECT_TRUE(opened->embedding.empty());
  EXPECT_EQ(opened->payload.as_object().find("tag")->as_array().size(), 2u);
  auto with = open_sealed_atom_with_embedding(wrap, sealed.wrapped_key, 42, sealed.sealed);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->embedding, std::vector<float>(std::begin(emb), std::end(emb)));
  auto only = sealed_embedding_from_blob(wrap, sealed.wrapped_key, 42, sealed.sealed);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, with->embedding);

  // Fresh IV: sealing the same content twice gives two blobs that both open.
  SealedPayload again = seal_atom(wrap, 42, emb, "the text", "{\"tag\":[1,\"x\"]}");
  EXPECT_NE(again.sealed, sealed.sealed);
  EXPECT_TRUE(open_sealed_atom(wrap, again.wrapped_key, 42, again.sealed));

  // Resealing under the same key keeps the wrapped key valid.
  auto resealed = seal_atom_blob(wrap, sealed.wrapped_key, 42, emb, "new", "null");
  ASSERT_TRUE(resealed);
  auto reopened = open_sealed_atom(wrap, sealed.wrapped_key, 42, *resealed);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->text, "new");
  EXPECT_TRUE(reopened->payload.is_null());
}

TEST(SealedAtom, AtomsSealedTogetherOpenAlone) {
  // Every size of a batch up to past one run of lanes, atoms of unequal
  // lengths: each opens alone under its own key and id, and under no other.
  Key32 wrap = key_of(9);
  for (size_t n : {1, 2, 5, 16, 19}) {
    std::vector<std::vector<float>> embeddings;
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
      embeddings.emplace_back(1 + i * 7 % 40, 0.5f + static_cast<float>(i));
      texts.push_back(std::string(i * 13 % 90, 'a' + static_cast<char>(i % 26)));
    }
    std::vector<AtomToSeal> atoms;
    for (size_t i = 0; i < n; ++i) atoms.push_back({static_cast<int64_t>(100 + i), embeddings[i], texts[i], "{\"n\":1}"});
    std::vector<SealedPayload> sealed(n);
    seal_atoms(wrap, atoms, sealed);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("n " + std::to_string(n) + " atom " + std::to_string(i));
      EXPECT_EQ(sealed[i].sealed.size(), 48u + 10 + 4 * embeddings[i].size() + texts[i].size() + 7);
      auto opened = open_sealed_atom_with_embedding(wrap, sealed[i].wrapped_key, atoms[i].atom_id, sealed[i].sealed);
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->text, texts[i]);
      EXPECT_EQ(opened->embedding, embeddings[i]);
      EXPECT_FALSE(open_sealed_atom(wrap, sealed[i].wrapped_key, atoms[i].atom_id + 1, sealed[i].sealed));
      if (n > 1) {
        EXPECT_FALSE(open_sealed_atom(wrap, sealed[(i + 1) % n].wrapped_key, atoms[i].atom_id, sealed[i].sealed));
      }
    }
  }
}

TEST(SealedAtom, SmallestAtoms) {
  Key32 wrap = key_of(1);
  SealedPayload null_payload = seal_atom(wrap, 1, {}, "", "null");
  EXPECT_EQ(null_payload.sealed.size(), 62u);
  EXPECT_TRUE(open_sealed_atom(wrap, null_payload.wrapped_key, 1, null_payload.sealed));
  SealedPayload empty_payload = seal_atom(wrap, 1, {}, "", "");
  EXPECT_EQ(empty_payload.sealed.size(), 58u);
  auto r = open_sealed_atom(wrap, empty_payload.wrapped_key, 1, empty_payload.sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()).starts_with("sealed payload is invalid JSON: ")) << error_text(r.error());

  // A 48-byte blob that authenticates holds an empty plaintext: truncated.
  SealedRaw empty = seal_raw(wrap, 5, {});
  ASSERT_EQ(empty.blob.size(), 48u);
  auto e = open_sealed_atom(wrap, empty.wrapped, 5, empty.blob);
  ASSERT_FALSE(e);
  EXPECT_EQ(error_text(e.error()), "sealed atom blob is truncated");
}

TEST(SealedAtom, TamperingIsAnAuthenticationFailure) {
  Key32 wrap = key_of(9);
  SealedPayload sealed = seal_atom(wrap, 3, {}, "abc", "{}");
  // The atom the caller named, whichever byte moved.
  const std::string tampered =
      "atom 3 failed authentication: its sealed content was altered or moved; the region's other atoms are unaffected";
  for (size_t i = 0; i < sealed.sealed.size(); ++i) {
    auto blob = sealed.sealed;
    blob[i] ^= 0x01;
    auto r = open_sealed_atom(wrap, sealed.wrapped_key, 3, blob);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(error_text(r.error()), tampered) << i;
  }
  auto other_id = open_sealed_atom(wrap, sealed.wrapped_key, 4, sealed.sealed);
  ASSERT_FALSE(other_id);
  EXPECT_EQ(error_text(other_id.error()),
            "atom 4 failed authentication: its sealed content was altered or moved; the region's other atoms are "
            "unaffected");
  auto short_blob = open_sealed_atom(wrap, sealed.wrapped_key, 3, std::span(sealed.sealed).first(47));
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(error_text(short_blob.error()), tampered);
  // A key wrapped under another region's key fails the unwrap check.
  auto wrong_region = open_sealed_atom(key_of(10), sealed.wrapped_key, 3, sealed.sealed);
  ASSERT_FALSE(wrong_region);
  EXPECT_EQ(error_text(wrong_region.error()), "key unwrap failed (AES-KW integrity check)");
}

TEST(SealedAtom, EmbeddingIsReadWithoutCheckingTheText) {
  Key32 wrap = key_of(2);
  auto plain = raw({1, 0, 0, 0, 128, 63, 1, 0, 0, 0, 0xff, 1, 0, 0, 0, '1'});  // embedding [1.0]
  SealedRaw s = seal_raw(wrap, 8, plain);
  auto emb = sealed_embedding_from_blob(wrap, s.wrapped, 8, s.blob);
  ASSERT_TRUE(emb);
  EXPECT_EQ(*emb, std::vector<float>{1.0f});
  auto opened = open_sealed_atom(wrap, s.wrapped, 8, s.blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_text(opened.error()), "sealed text is not valid UTF-8");
}

TEST(SealedAtom, TwoJsonValuesAreInvalid) {
  Key32 wrap = key_of(3);
  auto plain = build_sealed_blob({}, "t", "{} {}");
  SealedRaw s = seal_raw(wrap, 1, plain);
  auto r = open_sealed_atom(wrap, s.wrapped, 1, s.blob);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()).starts_with("sealed payload is invalid JSON: "));
}

// Every buffer wiped while a refused or failed read unwinds, with whether it
// was all zeros and how long it was.
std::vector<std::pair<size_t, bool>> g_wiped;
void record_wipe(const uint8_t* data, size_t capacity) {
  bool zero = true;
  for (size_t i = 0; i < capacity; ++i) zero = zero && data[i] == 0;
  g_wiped.emplace_back(capacity, zero);
}

TEST(Scrub, FailedOpeningsAndRefusedChargesWipeTheirBuffers) {
  g_wiped.clear();
  set_scrub_observer_for_testing(record_wipe);
  Key32 wrap = key_of(4);
  // A payload that is not JSON: the decrypted plaintext and the copied
  // texts are wiped.
  auto plain = build_sealed_blob({}, "secret text", "not json");
  SealedRaw s = seal_raw(wrap, 1, plain);
  ASSERT_FALSE(open_sealed_atom(wrap, s.wrapped, 1, s.blob));
  ASSERT_GE(g_wiped.size(), 3u);
  for (const auto& [capacity, zero] : g_wiped) EXPECT_TRUE(zero) << capacity;
  bool plaintext_seen = false;
  for (const auto& [capacity, zero] : g_wiped) plaintext_seen = plaintext_seen || capacity >= plain.size();
  EXPECT_TRUE(plaintext_seen);

  // A refused charge wipes the text it was handed.
  g_wiped.clear();
  auto budget = std::make_shared<ReadLimitBudget>();
  budget->remaining = 10;
  budget->per_value_limit = 10;
  {
    ReadLimitScope scope(ReadLimitKind::RowsRead, budget);
    std::string text(64, 's');
    json::JsonValue payload = json::JsonValue::string("hidden");
    ASSERT_FALSE(read_limit_charge_atom(1, text, payload));
  }
  bool text_seen = false;
  for (const auto& [capacity, zero] : g_wiped) {
    EXPECT_TRUE(zero);
    text_seen = text_seen || capacity >= 64;
  }
  EXPECT_TRUE(text_seen);
  set_scrub_observer_for_testing(nullptr);
}

TEST(Scrub, TextAndPayloadAreEmptied) {
  std::string text(100, 's');
  scrub_text(text);
  EXPECT_TRUE(text.empty());
  auto payload = json::JsonValue::array({json::JsonValue::string("x"), json::JsonValue::object({})});
  scrub_payload(payload);
  EXPECT_TRUE(payload.is_null());
}

}  // namespace
}  // namespace dz::mem
