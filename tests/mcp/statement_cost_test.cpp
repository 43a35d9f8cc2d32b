// How many SQL statements an MCP write runs: a mem_remember_batch runs a
// few per chunk of its entries, not one or more per entry, whether its keys
// are new, replayed or mixed; a single mem_remember runs the same number
// however many atoms the region holds.
#include <gtest/gtest.h>

#include <string>

#include "mcp/memory_fixture.hpp"
#include "mem/engine/memory_sql.hpp"
#include "sql/compiled/counters.hpp"

namespace dz::mcp::testing {
namespace {

std::string batch_of(int first_key, int count, const std::string& text) {
  std::string batch = R"({"atoms":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) batch += ',';
    const std::string kind = i % 3 == 0 ? R"(,"kind":"note")" : "";
    batch += R"({"text":")" + text + " " + std::to_string(first_key + i) + R"(","idempotency_key":"k)" +
             std::to_string(first_key + i) + "\"" + kind + "}";
  }
  return batch + "]}";
}

// Statements the call runs, and whether every INSERT took its compiled road.
struct Cost {
  uint64_t statements = 0;
  uint64_t general_writes = 0;
};

Cost cost_of(MemoryServer& server, const std::string& tool, const std::string& arguments) {
  const uint64_t s0 = mem::memory_statements_run();
  const uint64_t g0 = sql::compiled_counters().write_general_runs.load();
  server.ok(tool, arguments);
  return Cost{mem::memory_statements_run() - s0, sql::compiled_counters().write_general_runs.load() - g0};
}

class StatementCost : public ::testing::TestWithParam<bool> {};

TEST_P(StatementCost, BatchesRunAFewStatementsPerChunk) {
  MemoryServer server(GetParam());
  constexpr int kEntries = 1000;
  const Cost fresh = cost_of(server, "mem_remember_batch", batch_of(0, kEntries, "fresh"));
  const Cost replayed = cost_of(server, "mem_remember_batch", batch_of(0, kEntries, "fresh"));
  const Cost mixed = cost_of(server, "mem_remember_batch", batch_of(kEntries / 2, kEntries, "fresh"));
  SCOPED_TRACE("fresh " + std::to_string(fresh.statements) + ", replayed " + std::to_string(replayed.statements) +
               ", mixed " + std::to_string(mixed.statements));
  // Two kinds: a key look-up each and one of the atoms the records name;
  // the atoms and their records go in chunks of up to 16 rows (63 chunks
  // each for 1,000); the id reservation and a few more around them.
  EXPECT_LE(fresh.statements, 3u + 2 * 63 + 5);
  EXPECT_LE(replayed.statements, 3u + 3);
  EXPECT_LE(mixed.statements, 3u + 2 * 63 + 5);
  EXPECT_EQ(fresh.general_writes + mixed.general_writes, 0u);
}

TEST_P(StatementCost, SingleRemembersRunAsManyStatementsAsTheRegionGrows) {
  MemoryServer server(GetParam());
  server.ok("mem_remember", R"({"text":"first"})");
  const Cost plain = cost_of(server, "mem_remember", R"({"text":"one more"})");
  const Cost keyed = cost_of(server, "mem_remember", R"({"text":"keyed","idempotency_key":"single-0"})");
  for (int grown = 1; grown <= 3; ++grown) {
    server.ok("mem_remember_batch", batch_of(grown * 1000, 1000, "history"));
    SCOPED_TRACE("after " + std::to_string(grown * 1000) + " more atoms");
    EXPECT_EQ(cost_of(server, "mem_remember", R"({"text":"one more"})").statements, plain.statements);
    const std::string key = "single-" + std::to_string(grown);
    EXPECT_EQ(cost_of(server, "mem_remember", R"({"text":"keyed","idempotency_key":")" + key + "\"}").statements,
              keyed.statements);
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, StatementCost, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "encrypted" : "plaintext"; });

}  // namespace
}  // namespace dz::mcp::testing
