#include <gtest/gtest.h>

#include "json/json_reader.hpp"
#include "llm/lib/client.hpp"

namespace dz::llm {
namespace {

TEST(LlmClientIdentity, EndpointLosesAllTrailingSlashesOnly) {
  const WireDefaults w = {{"wire", "x"}};
  const std::string x = LlmClientIdentity::create("p", "x", w).endpoint_sha256;
  EXPECT_EQ(LlmClientIdentity::create("p", "x/", w).endpoint_sha256, x);
  EXPECT_EQ(LlmClientIdentity::create("p", "x///", w).endpoint_sha256, x);
  EXPECT_NE(LlmClientIdentity::create("p", "x/ ", w).endpoint_sha256, x);
  EXPECT_EQ(LlmClientIdentity::create("p", "x/", w).provider, "p");
}

TEST(LlmClientIdentity, WireDefaultsAreLengthPrefixedAndOrdered) {
  auto digest = [](const WireDefaults& w) { return LlmClientIdentity::create("p", "e", w).wire_defaults_sha256; };
  EXPECT_NE(digest({{"ab", "c"}}), digest({{"a", "bc"}}));
  EXPECT_NE(digest({{"k", "v"}, {"l", "w"}}), digest({{"l", "w"}, {"k", "v"}}));
  EXPECT_NE(digest({{"k", "v"}}), digest({{"k", "v"}, {"k", "v"}}));
}

TEST(LlmClientIdentity, InProcessIdentityIsPinned) {
  // Recomputed independently with Python's hashlib.
  const LlmClientIdentity id = in_process_identity();
  EXPECT_EQ(id.provider, "in-process");
  EXPECT_EQ(id.endpoint_sha256, "77b157a6ecc7a7cec8e9a586a489179fedecde13ea55f36b263c6b5d1eb2bf81");
  EXPECT_EQ(id.wire_defaults_sha256, "0d9653aa1784035a7e7e5520e8a01c22e01aed81cffa368d371baa8a21f0c9a2");
}

TEST(ModelPrices, TableRulesInOrder) {
  const std::pair<const char*, std::optional<ModelPrice>> cases[] = {
      {"gpt-5", ModelPrice{1.25, 10}},
      {"gpt-5-2025-08-07", ModelPrice{1.25, 10}},
      {"gpt-5-mini", ModelPrice{0.25, 2}},
      {"gpt-5-nano", std::nullopt},
      {"gpt-5-2026-01-01", std::nullopt},
      {"claude-fable-5-1", ModelPrice{10, 50}},
      {"claude-opus-4", ModelPrice{5, 25}},
      {"claude-sonnet-4-5", ModelPrice{3, 15}},
      {"Claude-sonnet-4", std::nullopt},
      {"claude-haiku-4-5", ModelPrice{1, 5}},
      {"gpt-4o-mini-2024-07-18", ModelPrice{0.15, 0.6}},
      {"gpt-4o-2024-05-13", ModelPrice{5, 15}},
      {"gpt-4o-2024-08-06", ModelPrice{2.5, 10}},
      {"gemini-3.5-flash-lite", ModelPrice{1.5, 9}},
      {"mock", std::nullopt},
  };
  for (const auto& [id, price] : cases) EXPECT_EQ(model_price(id), price) << id;
  EXPECT_EQ(model_class("gpt-5-mini-2025-08-07"), ModelClass::Mini);
  EXPECT_EQ(model_class("gpt-5.1"), ModelClass::Other);
  EXPECT_DOUBLE_EQ(usage_cost("gpt-5", 1000, 500).value(), 0.00625);
  EXPECT_EQ(usage_cost("claude-sonnet-4", 1'000'000, 0), 3.0);
  EXPECT_EQ(usage_cost("llama3", 10, 10), std::nullopt);
}

TEST(TokenEstimate, BytesOverFourButAtLeastOnePerMessage) {
  using M = CompletionMessage;
  auto est = [](std::vector<M> m) { return llm_count_tokens_estimate(m); };
  EXPECT_EQ(est({}), 0u);
  EXPECT_EQ(est({M::user("ab"), M::system("c"), M::user("de")}), 3u);
  EXPECT_EQ(est({M::user(std::string(400, 'x'))}), 100u);
  EXPECT_EQ(est({M::user("abc")}), 1u);
  EXPECT_EQ(est({M::user("hello world")}), 2u);
  EXPECT_EQ(est({M::user(""), M::user("")}), 2u);
  // Tool results count their content only; assistant calls count the name
  // and the compact arguments, not the id.
  EXPECT_EQ(est({M::tool(std::string(100, 'i'), std::string(8, 'c'), false)}), 2u);
  auto args = json::json_from_str(R"({ "a" : 1 })").value();
  EXPECT_EQ(est({M::assistant(std::string(32, 'x'), {ToolCall{std::string(50, 'i'), "f", args}})}), (32u + 1 + 7) / 4);
}

TEST(LlmClientError, DisplayTexts) {
  EXPECT_EQ(LlmClientError::unsupported("u").display(), "llm request unsupported: u");
  EXPECT_EQ(LlmClientError::backend("b").display(), "llm backend error: b");
  EXPECT_EQ(LlmClientError::http(429, "slow down", 30).display(), "llm http 429: slow down");
  EXPECT_EQ(LlmClientError::transport("t").display(), "llm transport error: t");
}

TEST(FinishReason, TextsAndTraceNames) {
  const char* texts[] = {"stop", "length", "tool_use", "refusal", "content_filter", "error"};
  const char* names[] = {"Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(finish_reason_text(static_cast<FinishReason>(i)), texts[i]);
    EXPECT_EQ(finish_reason_debug_name(static_cast<FinishReason>(i)), names[i]);
  }
  EXPECT_EQ(CompletionMessage::tool("a", "b", false).role(), "tool");
}

}  // namespace
}  // namespace dz::llm
