// What one MCP call costs the file as the region's history grows: the
// flushes and page writes of a mem_remember and of a mem_recall, counted
// through the storage layer's system-call hook, must not grow with the
// number of stored atoms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "core/file_ops.hpp"
#include "mcp/memory_fixture.hpp"
#include "storage/io/syscalls.hpp"

namespace dz::mcp::testing {
namespace {

std::atomic<uint64_t> g_flushes{0};
std::atomic<uint64_t> g_writes{0};

int count_call(const char* call) {
  if (std::strcmp(call, "fdatasync") == 0 || std::strcmp(call, "fsync") == 0 || std::strcmp(call, "msync") == 0)
    g_flushes.fetch_add(1);
  if (std::strcmp(call, "pwrite") == 0 || std::strcmp(call, "write") == 0) g_writes.fetch_add(1);
  return 0;
}

struct HookScope {
  HookScope() { storage::sys::set_fault_hook(&count_call); }
  ~HookScope() { storage::sys::set_fault_hook(nullptr); }
};

struct CallCost {
  uint64_t flushes = 0;
  uint64_t writes = 0;
};

const char* const kWords[] = {"memory", "agent", "region", "atom", "recall", "vector", "river", "stone",
                              "cloud", "garden", "window", "orbit", "silver", "harbor", "meadow", "lantern"};

std::string text_of(std::mt19937& rng) {
  std::string text;
  while (text.size() < 120) {
    if (!text.empty()) text += ' ';
    text += kWords[rng() % std::size(kWords)];
  }
  return text;
}

// The most any of `calls` calls of `tool` cost.
CallCost worst_call(MemoryServer& server, std::mt19937& rng, const std::string& tool, int calls) {
  CallCost worst;
  for (int i = 0; i < calls; ++i) {
    const std::string arguments = tool == "mem_remember" ? R"({"text":")" + text_of(rng) + R"("})"
                                                          : R"({"query":")" + std::string(kWords[rng() % 16]) + R"("})";
    const uint64_t f0 = g_flushes.load(), w0 = g_writes.load();
    server.ok(tool, arguments);
    worst.flushes = std::max(worst.flushes, g_flushes.load() - f0);
    worst.writes = std::max(worst.writes, g_writes.load() - w0);
  }
  return worst;
}

void grow_history(MemoryServer& server, std::mt19937& rng, int atoms, int& next_key) {
  for (int done = 0; done < atoms; done += 500) {
    std::string batch = R"({"atoms":[)";
    for (int i = 0; i < 500; ++i) {
      if (i > 0) batch += ',';
      batch += R"({"text":")" + text_of(rng) + R"(","idempotency_key":"k)" + std::to_string(next_key++) + R"("})";
    }
    server.ok("mem_remember_batch", batch + "]}");
  }
}

class CallCostByHistory : public ::testing::TestWithParam<bool> {};

TEST_P(CallCostByHistory, FlushesAndPageWritesStayFlat) {
  MemoryServer server(GetParam(), false, txn::SyncMode::Full);
  std::mt19937 rng(60);
  int next_key = 0;
  // The first write of an encrypted region also creates its atom key store.
  server.ok("mem_remember", R"({"text":"first"})");
  HookScope hook;
  const CallCost remember_empty = worst_call(server, rng, "mem_remember", 10);
  const CallCost recall_empty = worst_call(server, rng, "mem_recall", 5);
  // Its commit flushes the pages with the new header slot, then the byte
  // that makes the slot current; the call adds no flush of its own.
  EXPECT_EQ(remember_empty.flushes, 2u);
  EXPECT_EQ(recall_empty.flushes, 0u);
  EXPECT_EQ(recall_empty.writes, 0u);
  for (int grown = 0; grown < 3; ++grown) {
    grow_history(server, rng, 1000, next_key);
    const CallCost remember = worst_call(server, rng, "mem_remember", 10);
    const CallCost recall = worst_call(server, rng, "mem_recall", 5);
    SCOPED_TRACE("after " + std::to_string((grown + 1) * 1000) + " more atoms");
    EXPECT_EQ(remember.flushes, remember_empty.flushes);
    // Deeper trees may add a page per tree the insert touches, no more.
    EXPECT_LE(remember.writes, remember_empty.writes + 4);
    EXPECT_EQ(recall.flushes, 0u);
    EXPECT_EQ(recall.writes, 0u);
  }
}

// The flushes of a mem_remember_batch, the database's and the atom key
// store's together (a store flush runs through the core file layer).
uint64_t batch_flushes(MemoryServer& server, std::mt19937& rng, int atoms, int& next_key) {
  std::string batch = R"({"atoms":[)";
  for (int i = 0; i < atoms; ++i) {
    if (i > 0) batch += ',';
    batch += R"({"text":")" + text_of(rng) + R"(","idempotency_key":"b)" + std::to_string(next_key++) + R"("})";
  }
  const uint64_t f0 = g_flushes.load() + core::file_syncs();
  server.ok("mem_remember_batch", batch + "]}");
  return g_flushes.load() + core::file_syncs() - f0;
}

TEST_P(CallCostByHistory, BatchFlushesDoNotGrowWithItsKeys) {
  MemoryServer server(GetParam(), false, txn::SyncMode::Full);
  std::mt19937 rng(61);
  int next_key = 0;
  server.ok("mem_remember", R"({"text":"first"})");
  HookScope hook;
  // The first batch outgrows the key store's first 256 slots, the second
  // needs four more growths of it: the store grows once per batch either way.
  const uint64_t small = batch_flushes(server, rng, 300, next_key);
  const uint64_t large = batch_flushes(server, rng, 1000, next_key);
  EXPECT_EQ(large, small);
  // The commit's two flushes; an encrypted batch adds the store's growth
  // (slots, header copy A, header copy B) and its one flush of the new keys.
  EXPECT_EQ(small, GetParam() ? 6u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Regions, CallCostByHistory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "encrypted" : "plaintext"; });

}  // namespace
}  // namespace dz::mcp::testing
