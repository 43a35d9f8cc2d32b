#include "mcp/cli/command_line.hpp"

#include <optional>

#include "mcp/protocol/white_space.hpp"

namespace dz::mcp {

namespace {

// Digits with at most one leading "+", 1 to 4294967295.
std::optional<uint32_t> parse_rate(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string needs_semantic_build(const std::string& option) {
  return option + " needs a build with semantic-embedding and reranking support, which this module does not have";
}

}  // namespace

Result<McpCliConfig, std::string> parse_mcp_command_line(std::span<const std::string> argv) {
  if (!argv.empty() && argv.front() == "pull")
    return fail(std::string("pull needs a build with model download support, which this module does not have"));
  McpCliConfig config;
  std::optional<std::string> db;
  std::optional<std::string> embedder;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const std::string* value = i + 1 < argv.size() ? &argv[i + 1] : nullptr;
    if (arg == "--db" || arg == "--region" || arg == "--embedder") {
      if (value == nullptr)
        return fail(arg == "--db" ? std::string("--db needs a path") : arg + " needs a name");
      if (arg == "--db") db = *value;
      else if (arg == "--region") config.region = *value;
      else embedder = *value;
      ++i;
    } else if (arg == "--region-mode") {
      if (value == nullptr || (*value != "encrypted" && *value != "plaintext"))
        return fail("--region-mode must be encrypted|plaintext, got " + (value ? *value : std::string("(nothing)")));
      config.region_mode_encrypted = *value == "encrypted";
      ++i;
    } else if (arg == "--tool-rate-limit") {
      if (value == nullptr) return fail(std::string("--tool-rate-limit needs calls per minute"));
      std::optional<uint32_t> rate = parse_rate(*value);
      if (!rate) return fail(std::string("--tool-rate-limit must be a positive integer"));
      config.tool_rate_limit = *rate;
      ++i;
    } else if (arg == "--allow-protected-memory-erasure") {
      config.allow_protected_memory_erasure = true;
    } else if (arg == "--model-dir" || arg == "--reranker" || arg == "--reranker-dir") {
      return fail(needs_semantic_build(arg));
    } else if (arg == "--models-dir") {
      return fail(arg + " needs a build with model download support, which this module does not have");
    } else {
      return fail("unknown argument: " + arg);
    }
  }
  if (!db) return fail(std::string("--db <path> is required"));
  if (!embedder)
    return fail(std::string(
        "--embedder <name> is required; choose a semantic model or pass --embedder mock explicitly for keyword-only "
        "recall"));
  config.embedder = std::string(trim_white_space(*embedder));
  if (config.embedder.empty()) return fail(std::string("--embedder needs a non-empty name"));
  config.db = std::move(*db);
  return config;
}

}  // namespace dz::mcp
