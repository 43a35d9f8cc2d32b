// The idempotency MACs against the b3sum tool over messages framed here from
// the field tables, plain and keyed; a batch's MACs, made on the pool in
// runs, against the same MACs made one entry at a time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <random>

#include "mem/atoms/idempotency.hpp"
#include "mem/atoms/idempotency_mac.hpp"

namespace dz::mem {
namespace {

class Frame {
 public:
  Frame& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Frame& text(std::string_view s) {
    u64(s.size());
    bytes.append(s);
    return *this;
  }
  Frame& byte(uint8_t b) {
    bytes.push_back(static_cast<char>(b));
    return *this;
  }
  Frame& f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
    return *this;
  }
  std::string bytes;
};

// b3sum of the bytes (keyed when a key is given), as 64 hex digits.
std::string b3sum(const std::string& bytes, const storage::Key32* key) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto msg = dir / ("dz-mac-msg-" + std::to_string(::getpid()));
  const auto keyfile = dir / ("dz-mac-key-" + std::to_string(::getpid()));
  std::ofstream(msg, std::ios::binary) << bytes;
  std::string cmd = "b3sum --no-names ";
  if (key) {
    std::ofstream(keyfile, std::ios::binary).write(reinterpret_cast<const char*>(key->data()), 32);
    cmd += "--keyed " + msg.string() + " < " + keyfile.string();
  } else {
    cmd += msg.string();
  }
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(msg);
  std::filesystem::remove(keyfile);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(IdempotencyMac, MatchesB3sumOfTheFramedMessages) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  storage::Key32 key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  AtomInput atom;
  atom.kind = "fact";
  atom.text = "the text";
  atom.importance = 0.25f;
  atom.confidence = 0.75f;
  atom.expires_at = -3;
  atom.immutable = true;
  atom.embedding = std::vector<float>{1.0f, -2.5f};
  const int64_t sources[] = {1, 3};
  const json::JsonValue evidence = json::JsonValue::from_i64(7);
  const storage::Key32* keys[] = {nullptr, &key};
  for (const storage::Key32* k : keys) {
    const std::string key_mac = idempotency_key_mac(k, "fact", "k1");
    EXPECT_EQ(key_mac, b3sum(Frame().text("dz:idempotency-key:v1").text("fact").text("k1").bytes, k));
    Frame request;
    request.text("dz:idempotency-req:v2").text(key_mac).text("fact").text("the text").text("{\"a\":1}");
    request.f32(0.25f).f32(0.75f).byte(0).byte(1).u64(static_cast<uint64_t>(-3)).byte(1);
    request.byte(1).u64(2).f32(1.0f).f32(-2.5f).u64(2).u64(1).u64(3).text("7");
    auto mac = idempotency_request_mac(k, key_mac, atom, "{\"a\":1}", sources, &evidence);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, b3sum(request.bytes, k));
    // No sources, no evidence, no embedding, no times.
    AtomInput bare;
    bare.kind = "fact";
    Frame plain;
    plain.text("dz:idempotency-req:v2").text(key_mac).text("fact").text("").text("null");
    plain.f32(0.0f).f32(1.0f).byte(0).byte(0).byte(0).byte(0).u64(0).u64(0);
    EXPECT_EQ(*idempotency_request_mac(k, key_mac, bare, "null", {}, nullptr), b3sum(plain.bytes, k));
  }
}

TEST(IdempotencyMac, BatchMacsAreTheOneByOneMacs) {
  std::mt19937_64 rng(20);
  storage::Key32 key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(rng());
  std::vector<AtomInput> atoms(300);
  std::vector<std::string> keys;
  for (size_t i = 0; i < atoms.size(); ++i) {
    AtomInput& atom = atoms[i];
    atom.kind = i % 3 == 0 ? "note" : "fact";
    atom.text = std::string(rng() % 300, static_cast<char>('a' + rng() % 26));
    if (rng() % 2) atom.payload = json::JsonValue::array({json::JsonValue::from_i64(int64_t(rng() % 1000))});
    atom.importance = static_cast<float>(rng() % 100) / 7.0f;
    if (rng() % 2) atom.created_at = static_cast<int64_t>(rng() >> 4);
    if (rng() % 4 == 0) atom.expires_at = static_cast<int64_t>(rng() >> 4);
    atom.immutable = rng() % 5 == 0;
    if (rng() % 3 == 0) atom.embedding = std::vector<float>(1 + rng() % 8, static_cast<float>(rng() % 9) - 4.0f);
    keys.push_back("key " + std::to_string(rng()));
  }
  const storage::Key32* mac_keys[] = {nullptr, &key};
  for (const storage::Key32* k : mac_keys) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, atoms.size()}) {
      auto prepared = prepare_keyed_macs(k, std::span(atoms).first(n), std::span(keys).first(n));
      ASSERT_TRUE(prepared) << prepared.error().display();
      ASSERT_EQ(prepared->macs.size(), n);
      ASSERT_EQ(prepared->kinds.size(), n);
      for (size_t i = 0; i < n; ++i) {
        const std::string key_mac = idempotency_key_mac(k, atoms[i].kind, keys[i]);
        const std::string payload = payload_to_text(atoms[i].payload).value();
        EXPECT_EQ(prepared->kinds[i], atoms[i].kind);
        EXPECT_EQ(prepared->macs[i].first, key_mac) << i;
        EXPECT_EQ(prepared->macs[i].second, idempotency_request_mac(k, key_mac, atoms[i], payload, {}, nullptr).value())
            << i;
      }
    }
  }
  // A payload too deep to write fails the batch as it fails the entry alone,
  // wherever it sits.
  json::JsonValue deep = json::JsonValue::null();
  for (int depth = 0; depth < 1000; ++depth) deep = json::JsonValue::array({std::move(deep)});
  const std::string alone = payload_to_text(deep).error().display();
  for (size_t at : {size_t{0}, size_t{70}, size_t{299}}) {
    std::vector<AtomInput> failing = atoms;
    failing[at].payload = deep;
    failing[std::min<size_t>(at + 130, 299)].payload = deep;
    auto prepared = prepare_keyed_macs(&key, failing, keys);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), alone);
  }
}

}  // namespace
}  // namespace dz::mem
