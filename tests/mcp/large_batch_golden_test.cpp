// Full-size mem_remember_batch calls of 1,000 entries, in a plaintext and an
// encrypted region: a batch of new keys (kinds, payloads, importances and
// creation times drawn from a seed), a batch half replayed and half new, a
// batch refused for one changed key and the same batch unchanged, then
// recalls over what they stored.
// The receipts, the idempotency records, the stored rows (without the
// columns fresh keys change) and the recall answers are pinned in
// data/golden_large_batch_*.txt.
//
// To record the files again from the current code:
//   DADIDAZOD_RECORD_GOLDEN=1 build/py/tests/mcp_tests --gtest_filter='*LargeBatchGolden*'
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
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

// The fields of entry `key`, the same for the same key and seed.
std::string entry_fields(uint64_t seed, int key) {
  std::mt19937_64 rng(seed * 1'000'003 + static_cast<uint64_t>(key));
  std::string a = "\"text\":\"" + std::string(kWords[rng() % 16]);
  for (uint64_t n = 3 + rng() % 20; n > 0; --n) a += " " + std::string(kWords[rng() % 16]);
  a += "\"";
  if (rng() % 3 != 0) a += ",\"kind\":\"" + std::string(kKinds[rng() % 3]) + "\"";
  if (rng() % 3 == 0) a += ",\"importance\":0." + std::to_string(rng() % 10);
  if (rng() % 4 == 0) a += ",\"payload\":{\"n\":" + std::to_string(rng() % 100) + ",\"tag\":\"" + kWords[rng() % 16] + "\"}";
  if (rng() % 2 == 0) a += ",\"created_at\":" + std::to_string(kFixedNow - 1'000'000 * int64_t(rng() % 5000));
  return a;
}

std::string batch(uint64_t seed, int first_key, int count, int changed_key = -1) {
  std::string a = "{\"atoms\":[";
  for (int key = first_key; key < first_key + count; ++key) {
    const std::string fields = key == changed_key ? "\"text\":\"changed\"" : entry_fields(seed, key);
    a += (key > first_key ? ",{" : "{") + fields + ",\"idempotency_key\":\"k" + std::to_string(key) + "\"}";
  }
  return a + "]}";
}

// A long text as its length and FNV-1a hash.
std::string digest(const std::string& text) {
  if (text.size() <= 120) return text;
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return "<" + std::to_string(text.size()) + " bytes, fnv " + std::to_string(h) + ">";
}

void dump_rows(testing::MemoryServer& server, bool encrypted, std::vector<std::string>& out) {
  const std::string table = server.engine().resolve_region("default").value().atom_table;
  const std::string atoms =
      encrypted ? "SELECT id, region_id, kind, length(sealed), key_slot, score, confidence, immutable, created_at, "
                  "expires_at FROM " + table + " ORDER BY id"
                : "SELECT id, region_id, kind, embedding, payload, text_content, score, confidence, immutable, "
                  "created_at, expires_at FROM " + table + " ORDER BY id";
  const std::string records = encrypted ? "SELECT region_id, kind, atom_id FROM memory_idempotency ORDER BY atom_id"
                                        : "SELECT region_id, kind, key_mac, request_mac, atom_id FROM "
                                          "memory_idempotency ORDER BY atom_id";
  auto conn = server.engine().connect();
  ASSERT_TRUE(conn) << conn.error().display();
  for (const std::string& select : {atoms, records}) {
    auto rows = (*conn)->query(select, {});
    ASSERT_TRUE(rows) << select << ": " << rows.error().display();
    // Every row folded into one digest, with a few rows shown whole.
    std::string all;
    for (size_t r = 0; r < rows->rows.size(); ++r) {
      std::string line;
      for (const sql::Value& value : rows->rows[r]) line += " " + digest(mem::value_debug(value));
      if (r < 3 || r + 1 == rows->rows.size()) out.push_back("=" + line);
      all += line + "\n";
    }
    out.push_back("# " + select.substr(0, select.find(" FROM ")) + " " + std::to_string(rows->rows.size()) +
                  " rows " + digest(all));
  }
}

std::vector<std::string> run_large_batches(bool encrypted) {
  mem::set_clock_for_testing([] { return kFixedNow; });
  std::vector<std::string> transcript;
  {
    testing::MemoryServer server(encrypted);
    const uint64_t seed = encrypted ? 0x1A26E02 : 0x1A26E01;
    auto record = [&](const std::string& tool, const std::string& arguments) {
      const testing::CallAnswer answer = server.call(tool, arguments);
      transcript.push_back("> " + tool + " " + digest(arguments));
      transcript.push_back(std::string(answer.is_error ? "! " : "< ") + answer.text.substr(0, 300));
      transcript.push_back("  " + digest(answer.text));
    };
    record("mem_remember_batch", batch(seed, 0, 1000));
    record("mem_remember_batch", batch(seed, 500, 1000));
    record("mem_remember_batch", batch(seed, 1000, 1000, 1200));
    record("mem_remember_batch", batch(seed, 1000, 1000));
    dump_rows(server, encrypted, transcript);
    for (const char* word : {"memory", "river stone", "ember orbit silver", "keyword"}) {
      record("mem_recall", std::string("{\"query\":\"") + word + "\",\"k\":10}");
    }
    record("mem_recall", R"({"query":"harbor","k":25,"kinds":["note"]})");
  }
  mem::set_clock_for_testing(nullptr);
  return transcript;
}

class LargeBatchGolden : public ::testing::TestWithParam<bool> {};

TEST_P(LargeBatchGolden, ReceiptsRowsAndRecallStayTheSame) {
  const bool encrypted = GetParam();
  const fs::path path = dz::test_files::source_dir(__FILE__) / "data" /
                        (std::string("golden_large_batch_") + (encrypted ? "encrypted" : "plaintext") + ".txt");
  expect_golden_transcript(path, run_large_batches(encrypted));
}

INSTANTIATE_TEST_SUITE_P(Regions, LargeBatchGolden, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp
