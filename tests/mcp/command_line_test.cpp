#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/cli/command_line.hpp"

namespace dz::mcp {
namespace {

std::string parse(std::vector<std::string> argv) {
  auto config = parse_mcp_command_line(argv);
  if (!config) return "error: " + config.error();
  return "db=" + config->db + " region=" + config->region + " embedder=" + config->embedder +
         " rate=" + std::to_string(config->tool_rate_limit) + (config->region_mode_encrypted ? " encrypted" : " plaintext") +
         (config->allow_protected_memory_erasure ? " erasure" : "");
}

const std::string kEmbedderRequired =
    "error: --embedder <name> is required; choose a semantic model or pass --embedder mock explicitly for keyword-only "
    "recall";

TEST(McpCommandLine, OptionsAndTheFirstError) {
  using V = std::vector<std::string>;
  struct Case {
    V argv;
    std::string outcome;
  } cases[] = {
      {{}, "error: --db <path> is required"},
      {{"--db"}, "error: --db needs a path"},
      {{"--db", "t.db"}, kEmbedderRequired},
      {{"--db", "--region"}, kEmbedderRequired},
      {{"--db", "--region", "--embedder", "mock"}, "db=--region region=default embedder=mock rate=120 encrypted"},
      {{"--db", "t.db", "--embedder", "  mock \xC2\xA0"}, "db=t.db region=default embedder=mock rate=120 encrypted"},
      {{"--db", "t.db", "--embedder", "   "}, "error: --embedder needs a non-empty name"},
      {{"--db", "a", "--db", "b", "--embedder", "mock", "--region", "Notes", "--region-mode", "plaintext",
        "--allow-protected-memory-erasure", "--tool-rate-limit", "+7"},
       "db=b region=Notes embedder=mock rate=7 plaintext erasure"},
      {{"--db", "t.db", "--region-mode", "Encrypted"}, "error: --region-mode must be encrypted|plaintext, got Encrypted"},
      {{"--db", "t.db", "--region-mode"}, "error: --region-mode must be encrypted|plaintext, got (nothing)"},
      {{"--region"}, "error: --region needs a name"},
      {{"--embedder"}, "error: --embedder needs a name"},
      {{"--tool-rate-limit"}, "error: --tool-rate-limit needs calls per minute"},
      {{"--db", "t.db", "--embedder", "mock", "--tool-rate-limit", "4294967295"},
       "db=t.db region=default embedder=mock rate=4294967295 encrypted"},
      {{"--db=t.db"}, "error: unknown argument: --db=t.db"},
      {{"/usr/bin/dadidoror-ivi", "--db", "t.db"}, "error: unknown argument: /usr/bin/dadidoror-ivi"},
      {{"--db", "t.db", "pull"}, "error: unknown argument: pull"},
      {{"--model-dir", "--db"}, "error: --model-dir needs a build with semantic-embedding and reranking support, which this module does not have"},
      {{"--reranker"}, "error: --reranker needs a build with semantic-embedding and reranking support, which this module does not have"},
      {{"--models-dir", "x"}, "error: --models-dir needs a build with model download support, which this module does not have"},
      {{"pull", "e5-large"}, "error: pull needs a build with model download support, which this module does not have"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(parse(c.argv), c.outcome) << joined;
  }
  for (const char* bad : {"0", "-1", "", "+", "7x", " 7", "4294967296", "++7", "99999999999999999999"})
    EXPECT_EQ(parse({"--db", "t.db", "--embedder", "mock", "--tool-rate-limit", bad}),
              "error: --tool-rate-limit must be a positive integer")
        << bad;
}

}  // namespace
}  // namespace dz::mcp
