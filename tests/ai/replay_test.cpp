#include "ai/agent/replay_client.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ai/agent/trace_values.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai {
namespace {

using json::JsonValue;

JsonValue json_of(std::string_view text) { return json::json_from_str(text).value(); }
std::string text_of(const JsonValue& value) { return json::render_json(value).value(); }

llm::CompletionRequest ask(std::string text) {
  llm::CompletionRequest request;
  request.messages.push_back(llm::CompletionMessage::user(std::move(text)));
  request.seed = 1;
  request.temperature = 0.0f;
  return request;
}

TEST(ReplayClient, RecordedDocumentsDecode) {
  using R = Result<llm::CompletionResponse, llm::LlmClientError>;
  auto answer = [](std::string content, std::vector<llm::ToolCall> calls, std::optional<llm::TokenUsage> usage,
                   llm::FinishReason reason) { return R(llm::CompletionResponse{content, calls, usage, reason}); };
  auto error = [](llm::LlmClientError e) { return R(std::unexpected(std::move(e))); };
  const llm::CompletionResponse empty;
  struct Case {
    const char* document;
    R expected;
  };
  const Case cases[] = {
      {R"({"error":{"kind":"http","status":429,"retry_after":3,"message":"M"}})",
       error(llm::LlmClientError::http(429, "M", 3))},
      {R"({"error":{"kind":"http","status":70000,"retry_after":-1,"message":"M"}})",
       error(llm::LlmClientError::http(0, "M", std::nullopt))},
      {R"({"error":"down"})", error(llm::LlmClientError::backend("recorded provider failure"))},
      {R"({"error":null,"content":"x"})", error(llm::LlmClientError::backend("recorded provider failure"))},
      {R"({"error":{"kind":"backend","message":"x"}})", error(llm::LlmClientError::backend("x"))},
      {R"({"error":{"kind":"transport","message":"t"}})", error(llm::LlmClientError::transport("t"))},
      {R"({"error":{"kind":"unsupported_request","message":"u"}})", error(llm::LlmClientError::unsupported("u"))},
      {R"({"error":{"kind":"weird"}})", error(llm::LlmClientError::backend("recorded provider failure"))},
      {R"({"error":{"kind":7,"message":"m"}})", error(llm::LlmClientError::backend("m"))},
      {R"({"content":"a","finish_reason":"tool_use"})", answer("a", {}, std::nullopt, llm::FinishReason::Stop)},
      {R"({"content":"a","finish_reason":"ToolUse"})", answer("a", {}, std::nullopt, llm::FinishReason::ToolUse)},
      {R"({"content":5,"finish_reason":"ContentFilter"})",
       answer("", {}, std::nullopt, llm::FinishReason::ContentFilter)},
      {R"({"usage":{"input_tokens":10}})", answer("", {}, std::nullopt, llm::FinishReason::Stop)},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":-0.5}})",
       answer("", {}, llm::TokenUsage{10, 5, std::nullopt}, llm::FinishReason::Stop)},
      {R"({"usage":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25}})",
       answer("", {}, llm::TokenUsage{10, 5, 0.25}, llm::FinishReason::Stop)},
      {R"({"usage":{"input_tokens":4294967296,"output_tokens":5}})", answer("", {}, std::nullopt, llm::FinishReason::Stop)},
      {R"({"usage":{"input_tokens":1.0,"output_tokens":5}})", answer("", {}, std::nullopt, llm::FinishReason::Stop)},
      {R"({"usage":{"input_tokens":4294967295,"output_tokens":0,"cost_usd":"1"}})",
       answer("", {}, llm::TokenUsage{4294967295u, 0, std::nullopt}, llm::FinishReason::Stop)},
      {R"({"tool_calls":[{"id":"a","name":"t"},{"name":"u"},7]})",
       answer("", {{"a", "t", JsonValue::null()}}, std::nullopt, llm::FinishReason::Stop)},
      {R"({"tool_calls":{"id":"a","name":"t"}})", answer("", {}, std::nullopt, llm::FinishReason::Stop)},
      {R"("just text")", R(empty)},
      {R"([1,2])", R(empty)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replayed_outcome(json_of(c.document)), c.expected) << c.document;
  }
}

TEST(ReplayClient, AnswersByRequestHashAndCountsMisses) {
  const std::string model = "scripted";
  llm::CompletionRequest recorded = ask("hello");
  std::string hash = llm::completion_request_hash(model, recorded);
  ReplayClient client(model, {{hash, json_of(R"({"content":"old"})")},
                              {"0000", json_of(R"({"content":"other"})")},
                              {hash, json_of(R"({"content":"new","finish_reason":"Length"})")}});
  EXPECT_EQ(client.model_id(), "scripted");
  EXPECT_EQ(client.identity(), llm::in_process_identity());
  EXPECT_FALSE(client.supports_structured_output());
  EXPECT_EQ(client.count_tokens(recorded.messages), 0u);

  auto hit = client.complete(recorded);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content, "new");  // the newer recording wins
  EXPECT_EQ(hit->finish_reason, llm::FinishReason::Length);
  EXPECT_EQ(client.replay_misses(), 0u);

  llm::CompletionRequest changed = ask("hellO");
  auto miss = client.complete(changed);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), llm::LlmClientError::backend("replay: no recorded response for " +
                                                       llm::completion_request_hash(model, changed)));
  EXPECT_EQ(miss.error().text.size(), std::string("replay: no recorded response for ").size() + 64);
  EXPECT_EQ(client.replay_misses(), 1u);

  // Misses from several threads are all counted.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        (void)client.complete(ask("miss"));
        (void)client.complete(recorded);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(client.replay_misses(), 1001u);
}

// What the replay of a recorded call must give back: the call's own outcome,
// except that a cost the trace could not hold soundly is dropped.
Result<llm::CompletionResponse, llm::LlmClientError> expected_replay(const RecordedCall& call) {
  if (const RecordedError* e = call.error()) {
    switch (e->kind) {
      case RecordedError::Kind::UnsupportedRequest: return fail(llm::LlmClientError::unsupported(e->message));
      case RecordedError::Kind::Backend: return fail(llm::LlmClientError::backend(e->message));
      case RecordedError::Kind::Transport: return fail(llm::LlmClientError::transport(e->message));
      case RecordedError::Kind::Http: return fail(llm::LlmClientError::http(e->status, e->message, e->retry_after));
    }
  }
  llm::CompletionResponse response = *call.response();
  if (response.usage && response.usage->cost_usd &&
      !(std::isfinite(*response.usage->cost_usd) && *response.usage->cost_usd >= 0.0)) {
    response.usage->cost_usd.reset();
  }
  return response;
}

TEST(ReplayClient, RandomRecordedCallsReplayAsRecorded) {
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 20261215u;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const std::vector<std::string> texts = {"", "done", "line\nbreak", "quote \" and \\", "\xc3\xa9t\xc3\xa9", "{\"x\":1}"};
  const std::vector<JsonValue> arguments = {json_of("{}"), json_of(R"({"path":"a.txt"})"), json_of("[1,2.5,null]"),
                                            json_of("\"s\""), JsonValue::null()};
  const std::vector<std::optional<double>> costs = {std::nullopt,
                                                    0.0,
                                                    -0.0,
                                                    0.125,
                                                    1e-9,
                                                    -1.0,
                                                    std::numeric_limits<double>::quiet_NaN(),
                                                    std::numeric_limits<double>::infinity()};
  const std::string model = "m";
  std::vector<std::pair<std::string, JsonValue>> recordings;
  std::vector<RecordedCall> calls;
  for (int i = 0; i < 300; ++i) {
    llm::CompletionRequest request = ask("turn " + std::to_string(i));
    Result<llm::CompletionResponse, llm::LlmClientError> outcome = llm::CompletionResponse{};
    switch (pick(6)) {
      case 0: outcome = fail(llm::LlmClientError::backend(texts[pick(texts.size())])); break;
      case 1: outcome = fail(llm::LlmClientError::transport(texts[pick(texts.size())])); break;
      case 2: outcome = fail(llm::LlmClientError::unsupported(texts[pick(texts.size())])); break;
      case 3: {
        std::optional<uint64_t> retry;
        if (pick(2)) retry = pick(2) ? uint64_t{30} : std::numeric_limits<uint64_t>::max();
        outcome = fail(llm::LlmClientError::http(static_cast<uint16_t>(pick(65536)), texts[pick(texts.size())], retry));
        break;
      }
      default: {
        llm::CompletionResponse response;
        response.content = texts[pick(texts.size())];
        for (uint32_t c = pick(4); c > 0; --c) {
          response.tool_calls.push_back({"call_" + std::to_string(c), pick(2) ? "list_dir" : "file_read",
                                         arguments[pick(arguments.size())]});
        }
        response.finish_reason = static_cast<llm::FinishReason>(pick(6));
        if (pick(3)) {
          uint32_t big = std::numeric_limits<uint32_t>::max();
          response.usage = llm::TokenUsage{pick(2) ? pick(1000) : big, pick(1000), costs[pick(costs.size())]};
        }
        outcome = response;
      }
    }
    RecordedCall call = RecordedCall::make(request, model, llm::in_process_identity(), outcome);
    // Through stored text and back, as a trace atom keeps it.
    JsonValue stored = json_of(text_of(trace_response_value(call)));
    recordings.emplace_back(llm::completion_request_hash(model, request), std::move(stored));
    calls.push_back(std::move(call));
  }
  ReplayClient client(model, recordings);
  for (const RecordedCall& call : calls) {
    auto replayed = client.complete(call.request);
    ASSERT_EQ(replayed, expected_replay(call)) << text_of(trace_response_value(call));
  }
  EXPECT_EQ(client.replay_misses(), 0u);
}

TEST(TraceValues, ShapesOfRecordedCalls) {
  auto call_of = [](Result<llm::CompletionResponse, llm::LlmClientError> outcome) {
    return RecordedCall::make(ask("q"), "m", llm::in_process_identity(), outcome);
  };
  struct Case {
    RecordedCall call;
    const char* response;
    std::optional<double> cost;
  };
  const Case cases[] = {
      {call_of(llm::CompletionResponse{"hi", {{"c1", "list_dir", json_of(R"({"path":"."})")}},
                                       llm::TokenUsage{10, 5, std::nullopt}, llm::FinishReason::ToolUse}),
       R"({"attempt":1,"content":"hi","finish_reason":"ToolUse","tool_calls":[{"arguments":{"path":"."},"id":"c1","name":"list_dir"}],"usage":{"cost_usd":null,"input_tokens":10,"output_tokens":5}})",
       std::nullopt},
      {call_of(llm::CompletionResponse{"", {}, llm::TokenUsage{1, 2, 0.5}, llm::FinishReason::Stop}),
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":0.5,"input_tokens":1,"output_tokens":2}})",
       0.5},
      {call_of(llm::CompletionResponse{"", {}, llm::TokenUsage{1, 2, -0.5}, llm::FinishReason::Refusal}),
       R"({"attempt":1,"content":"","finish_reason":"Refusal","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})",
       std::nullopt},
      {call_of(llm::CompletionResponse{"", {}, llm::TokenUsage{1, 2, std::nan("")}, llm::FinishReason::Stop}),
       R"({"attempt":1,"content":"","finish_reason":"Stop","tool_calls":[],"usage":{"cost_usd":null,"input_tokens":1,"output_tokens":2}})",
       std::nullopt},
      {call_of(llm::CompletionResponse{"x", {}, std::nullopt, llm::FinishReason::Length}),
       R"({"attempt":1,"content":"x","finish_reason":"Length","tool_calls":[],"usage":null})", std::nullopt},
      {call_of(fail(llm::LlmClientError::http(429, "slow down", 30))),
       R"({"attempt":1,"error":{"kind":"http","message":"slow down","retry_after":30,"status":429}})", std::nullopt},
      {call_of(fail(llm::LlmClientError::http(500, "", std::nullopt))),
       R"({"attempt":1,"error":{"kind":"http","message":"","retry_after":null,"status":500}})", std::nullopt},
      {call_of(fail(llm::LlmClientError::unsupported("no tools"))),
       R"({"attempt":1,"error":{"kind":"unsupported_request","message":"no tools"}})", 0.0},
      {call_of(fail(llm::LlmClientError::backend("ValueError: bad"))),
       R"({"attempt":1,"error":{"kind":"backend","message":"ValueError: bad"}})", std::nullopt},
      {call_of(fail(llm::LlmClientError::transport("reset"))),
       R"({"attempt":1,"error":{"kind":"transport","message":"reset"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(trace_response_value(c.call)), c.response);
    EXPECT_EQ(trace_cost_usd(c.call), c.cost) << c.response;
  }
  ResolvedPrompt prompt{"text", std::string(64, 'a'), 3, true, PromptId::ConstraintCritic};
  EXPECT_EQ(text_of(trace_prompt_value(prompt)),
            R"({"hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","node":"constraint_critic","source":"override","version":3})");
  prompt.is_override = false;
  EXPECT_NE(text_of(trace_prompt_value(prompt)).find(R"("source":"shipped_default")"), std::string::npos);
}

}  // namespace
}  // namespace dz::ai
