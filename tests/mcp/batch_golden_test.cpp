// A seeded run of mem_remember_batch calls, in a plaintext and an encrypted
// region: new keys, replays, changed reuse of a key, duplicate keys inside a
// batch, an atom over the read limit or an invalid one in the middle of a
// batch, and forgets (with their erasure receipts) and evictions between
// them, so that keys whose atoms are gone are bound again. Every answer,
// and at checkpoints the stored rows (atoms, idempotency records) and the
// atoms read back, are pinned in data/golden_batch_*.txt.
//
// To record the files again from the current code:
//   DADIDAZOD_RECORD_GOLDEN=1 build/py/tests/mcp_tests --gtest_filter='*GoldenBatch*'
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mcp/golden_transcript.hpp"
#include "mcp/memory_fixture.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/engine/memory_sql.hpp"
#include "source_dir.hpp"

namespace dz::mcp {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFixedNow = 1'700'000'000'000'000;
const char* const kWords[] = {"memory", "agent", "region", "atom",  "recall", "vector", "keyword", "signal",
                              "river",  "stone", "cloud",  "orbit", "silver", "harbor", "meadow", "ember"};
const char* const kKinds[] = {"fact", "evidence", "note"};

// SplitMix64: the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  bool chance(uint64_t percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// The calls of the run, built from the seed alone. A key reused keeps the
// fields it was last sent with most of the time (a replay), else it gets
// new ones (a conflict that refuses the whole batch).
class BatchScript {
 public:
  explicit BatchScript(uint64_t seed) : rng_(seed) {}

  // (tool, arguments)
  std::pair<std::string, std::string> next() {
    const uint64_t roll = rng_.below(100);
    if (roll < 50) return {"mem_remember_batch", batch(1 + rng_.below(10), Twist::None)};
    if (roll < 58 && !sent_.empty()) return {"mem_remember_batch", sent_[rng_.below(sent_.size())]};
    if (roll < 64) return {"mem_remember_batch", batch(2 + rng_.below(6), Twist::DuplicateKey)};
    if (roll < 68) return {"mem_remember_batch", batch(2 + rng_.below(6), Twist::OverReadLimit)};
    if (roll < 72) return {"mem_remember_batch", batch(2 + rng_.below(6), Twist::Invalid)};
    if (roll < 84) return {"mem_forget", forget()};
    if (roll < 88) return {"mem_evict", R"({"policy":"expired"})"};
    return {"mem_remember", single()};
  }

 private:
  enum class Twist { None, DuplicateKey, OverReadLimit, Invalid };

  std::string word() { return kWords[rng_.below(std::size(kWords))]; }
  std::string fields() {
    std::string a = "\"text\":\"" + word();
    for (uint64_t n = 1 + rng_.below(5); n > 0; --n) a += " " + word();
    a += "\"";
    if (rng_.chance(60)) a += ",\"kind\":\"" + std::string(kKinds[rng_.below(std::size(kKinds))]) + "\"";
    if (rng_.chance(40)) a += ",\"importance\":0." + std::to_string(rng_.below(10));
    if (rng_.chance(20)) a += ",\"confidence\":0." + std::to_string(1 + rng_.below(9));
    if (rng_.chance(40)) a += ",\"payload\":{\"n\":" + std::to_string(rng_.below(5)) + ",\"tag\":\"" + word() + "\"}";
    if (rng_.chance(50)) a += ",\"created_at\":" + std::to_string(kFixedNow - 1'000'000 * int64_t(rng_.below(1000)));
    if (rng_.chance(10)) a += ",\"expires_at\":" + std::to_string(kFixedNow - 1);
    if (rng_.chance(10)) a += ",\"expires_at\":" + std::to_string(kFixedNow + 1'000'000'000);
    if (rng_.chance(8)) a += ",\"immutable\":true";
    return a;
  }
  std::string keyed_fields(const std::string& key) {
    auto last = fields_of_.find(key);
    if (last != fields_of_.end() && rng_.chance(85)) return last->second;
    return fields_of_[key] = fields();
  }
  std::string batch(uint64_t n, Twist twist) {
    const uint64_t at = rng_.below(n);
    std::string a = "{\"atoms\":[";
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < n; ++i) {
      std::string key;
      do key = "b" + std::to_string(rng_.below(60));
      while (std::find(keys.begin(), keys.end(), key) != keys.end());
      keys.push_back(key);
      std::string entry = keyed_fields(key);
      if (i == at && i > 0 && twist == Twist::DuplicateKey) key = keys.front();
      if (i == at && twist == Twist::OverReadLimit) entry = "\"text\":\"" + std::string(5242880, 'o') + "\"";
      if (i == at && twist == Twist::Invalid) entry = "\"text\":\"   \"";
      a += (i ? ",{" : "{") + entry + ",\"idempotency_key\":\"" + key + "\"}";
    }
    a += "]}";
    if (twist == Twist::None) sent_.push_back(a);
    atoms_ += n;
    return a;
  }
  std::string single() {
    const std::string key = "b" + std::to_string(rng_.below(60));
    ++atoms_;
    return "{" + keyed_fields(key) + ",\"idempotency_key\":\"" + key + "\"}";
  }
  std::string forget() {
    std::string a = "{\"ids\":[";
    for (uint64_t n = 1 + rng_.below(4), i = 0; i < n; ++i)
      a += (i ? "," : "") + std::to_string(1 + rng_.below(atoms_ + 2));
    a += "]";
    if (rng_.chance(25)) a += ",\"force\":true,\"confirm_region\":\"default\"";
    return a + "}";
  }

  Rng rng_;
  uint64_t atoms_ = 0;
  std::map<std::string, std::string> fields_of_;
  std::vector<std::string> sent_;
};

std::string shown(const std::string& line) {
  if (line.size() <= 600) return line;
  return line.substr(0, 300) + "... (" + std::to_string(line.size()) + " bytes)";
}

// A long value (a vector) as its length and FNV-1a hash.
std::string digest(const std::string& text) {
  if (text.size() <= 120) return text;
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return "<" + std::to_string(text.size()) + " bytes, fnv " + std::to_string(h) + ">";
}

// The stored rows without the columns that differ between runs: the
// access time (the SQL clock), sealed bytes and key MACs (fresh keys in an
// encrypted region).
void dump_rows(testing::MemoryServer& server, bool encrypted, std::vector<std::string>& out) {
  const std::string table = server.engine().resolve_region("default").value().atom_table;
  const std::string atoms =
      encrypted ? "SELECT id, region_id, kind, length(sealed), key_slot, key_gen, score, confidence, "
                  "access_count, immutable, created_at, expires_at FROM " + table + " ORDER BY id"
                : "SELECT id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, "
                  "immutable, created_at, expires_at FROM " + table + " ORDER BY id";
  const std::string records = encrypted
                                  ? "SELECT region_id, kind, atom_id FROM memory_idempotency ORDER BY atom_id"
                                  : "SELECT region_id, kind, key_mac, request_mac, atom_id FROM memory_idempotency "
                                    "ORDER BY atom_id";
  auto conn = server.engine().connect();
  ASSERT_TRUE(conn) << conn.error().display();
  for (const std::string& select : {atoms, records, std::string("SELECT key, value FROM memory_meta ORDER BY key")}) {
    auto rows = (*conn)->query(select, {});
    ASSERT_TRUE(rows) << select << ": " << rows.error().display();
    out.push_back("# " + select.substr(0, select.find(" FROM ")));
    for (const sql::Row& row : rows->rows) {
      std::string line = "=";
      for (const sql::Value& value : row) line += " " + digest(mem::value_debug(value));
      out.push_back(line);
    }
  }
}

// Every atom the run may have stored, read back over MCP.
void dump_atoms(testing::MemoryServer& server, int64_t largest, std::vector<std::string>& out) {
  for (int64_t first = 1; first <= largest; first += 20) {
    std::string ids = "[";
    for (int64_t id = first; id < first + 20 && id <= largest; ++id) ids += (id > first ? "," : "") + std::to_string(id);
    out.push_back("@ " + server.call("mem_get", "{\"ids\":" + ids + "]}").text);
  }
}

std::vector<std::string> run_batches(bool encrypted) {
  mem::set_clock_for_testing([] { return kFixedNow; });
  std::vector<std::string> transcript;
  {
    testing::MemoryServer server(encrypted);
    BatchScript script(encrypted ? 0xBA7C0002 : 0xBA7C0001);
    for (int step = 1; step <= 60; ++step) {
      const auto [tool, arguments] = script.next();
      const testing::CallAnswer answer = server.call(tool, arguments);
      transcript.push_back("> " + tool + " " + shown(arguments));
      transcript.push_back(std::string(answer.is_error ? "! " : "< ") + shown(answer.text));
      if (step % 15 == 0) {
        dump_rows(server, encrypted, transcript);
        auto conn = server.engine().connect();
        const int64_t largest = (*conn)->query("SELECT value FROM memory_meta WHERE key = 'next_atom_id'", {})
                                    .value()
                                    .rows.at(0)
                                    .at(0)
                                    .as_integer() -
                                1;
        dump_atoms(server, largest, transcript);
      }
    }
  }
  mem::set_clock_for_testing(nullptr);
  return transcript;
}

class GoldenBatch : public ::testing::TestWithParam<bool> {};

TEST_P(GoldenBatch, OutcomesAndStoredRowsStayTheSame) {
  const bool encrypted = GetParam();
  const fs::path path = dz::test_files::source_dir(__FILE__) / "data" /
                        (std::string("golden_batch_") + (encrypted ? "encrypted" : "plaintext") + ".txt");
  const std::vector<std::string> transcript = run_batches(encrypted);
  expect_golden_transcript(path, transcript);
}

INSTANTIATE_TEST_SUITE_P(Regions, GoldenBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp
