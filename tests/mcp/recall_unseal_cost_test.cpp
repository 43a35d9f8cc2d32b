// What mem_recall unseals in an encrypted region once atoms were added after
// its index was built: the rows above the index that earlier recalls opened
// stay with the index, so each recall opens only the atoms remembered since
// the previous one. Counted in rows unsealed, not in time.
#include <gtest/gtest.h>

#include <string>

#include "mcp/memory_fixture.hpp"
#include "mem/sealed/sealed_scan.hpp"

namespace dz::mcp::testing {
namespace {

const char* const kWords[] = {"memory", "agent", "region", "atom", "recall", "vector", "river", "stone"};

void remember_batch(MemoryServer& server, int first, int count) {
  std::string batch = R"({"atoms":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) batch += ',';
    batch += R"({"text":")" + std::string(kWords[(first + i) % 8]) + " " + kWords[(first + i) / 8 % 8] + " " +
             std::to_string(first + i) + R"(","idempotency_key":"k)" + std::to_string(first + i) + "\"}";
  }
  server.ok("mem_remember_batch", batch + "]}");
}

uint64_t unsealed_by_recall(MemoryServer& server, int i) {
  const uint64_t before = mem::sealed_rows_unsealed();
  server.ok("mem_recall", R"({"query":")" + std::string(kWords[i % 8]) + "\"}");
  return mem::sealed_rows_unsealed() - before;
}

TEST(RecallUnsealCost, EachRecallUnsealsOnlyTheAtomsRememberedSinceThePreviousOne) {
  MemoryServer server(true);
  remember_batch(server, 0, 400);
  // The first recall builds the index over every atom.
  EXPECT_EQ(unsealed_by_recall(server, 0), 400u);
  // Up to a quarter of the index (100 atoms) may lie above it.
  int above = 0;
  for (int step = 1; above + 3 <= 100; ++step) {
    const int added = 1 + step % 3;
    for (int i = 0; i < added; ++i)
      server.ok("mem_remember", R"({"text":"newer atom )" + std::to_string(step) + "_" + std::to_string(i) + "\"}");
    above += added;
    EXPECT_EQ(unsealed_by_recall(server, step), static_cast<uint64_t>(added)) << "recall " << step;
    if (step % 5 == 0) EXPECT_EQ(unsealed_by_recall(server, step + 1), 0u) << "repeat of recall " << step;
  }
}

}  // namespace
}  // namespace dz::mcp::testing
