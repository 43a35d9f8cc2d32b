#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include "llm/claude/anthropic_client.hpp"
#include "llm/endpoints.hpp"
#include "llm/mock/mock_client.hpp"
#include "llm/openai/openai_client.hpp"
#include "llm/provider_factory.hpp"
#include "llm/stub.hpp"

namespace dz::llm {
namespace {

using testing::ScopedEnv;

// Every variable the factory reads, cleared for the test's duration.
struct CleanEnv {
  ScopedEnv timeout{"VANTREL_AI_LLM_TIMEOUT_SECS", std::nullopt};
  ScopedEnv anthropic{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv openai{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv openai_base{"OPENAI_BASE_URL", std::nullopt};
  ScopedEnv ollama_base{"OLLAMA_BASE_URL", std::nullopt};
  ScopedEnv gemini{"GEMINI_API_KEY", std::nullopt};
  ScopedEnv gemini_effort{"VANTREL_GEMINI_REASONING_EFFORT", std::nullopt};
};

std::string build_error(std::string_view provider, std::string_view model = "m") {
  auto c = llm_client_for_provider(provider, model);
  return c ? "built" : c.error();
}

const OpenAiClient& as_openai(const SharedLlmClient& c) { return dynamic_cast<const OpenAiClient&>(*c); }

TEST(MockClient, AnswersItsScriptOnceThenFails) {
  CleanEnv env;
  ScopedEnv garbage("VANTREL_AI_LLM_TIMEOUT_SECS", "soon");
  SharedLlmClient mock = llm_client_for_provider("mock", "gpt-5").value();
  EXPECT_EQ(mock->model_id(), "mock");
  EXPECT_EQ(mock->identity(), in_process_identity());
  EXPECT_FALSE(mock->supports_structured_output());
  auto first = mock->complete(CompletionRequest{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (CompletionResponse{"mock", {}, std::nullopt, FinishReason::Stop}));
  auto second = mock->complete(CompletionRequest{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "llm backend error: mock: no scripted responses left");
  std::vector<CompletionMessage> eleven = {CompletionMessage::user("hello world")};
  EXPECT_EQ(mock->count_tokens(eleven), 2u);
}

TEST(MockClient, ConcurrentCallsShareTheScript) {
  for (int round = 0; round < 20; ++round) {
    SharedLlmClient mock = MockLlmClient::scripted_default();
    std::atomic<int> answered{0}, exhausted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto r = mock->complete(CompletionRequest{});
        (r && r->content == "mock" ? answered : exhausted)++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(exhausted.load(), 7);
  }
}

TEST(MockClient, EachScriptedAnswerGoesToExactlyOneCaller) {
  std::deque<CompletionResponse> script;
  for (int i = 0; i < 50; ++i) script.push_back(CompletionResponse{std::to_string(i), {}, std::nullopt, FinishReason::Stop});
  const MockLlmClient mock("scripted", std::move(script));
  std::mutex mutex;
  std::vector<int> seen;
  std::atomic<int> exhausted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<int> mine;
      for (int i = 0; i < 10; ++i) {
        auto r = mock.complete(CompletionRequest{});
        if (r) mine.push_back(std::stoi(r->content));
        else ++exhausted;
      }
      // Each caller receives its answers in script order.
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
      std::lock_guard lock(mutex);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(seen.begin(), seen.end());
  std::vector<int> all(50);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen, all);
  EXPECT_EQ(exhausted.load(), 30);
  EXPECT_EQ(mock.model_id(), "scripted");
}

TEST(ProviderFactory, RefusesUnknownProvidersAndMissingKeys) {
  CleanEnv env;
  for (const char* p : {"anthropic", "Claude", "", "openai "}) {
    EXPECT_EQ(build_error(p),
              "unknown llm provider '" + std::string(p) + "' (valid: mock, claude, openai, ollama, gemini)");
  }
  EXPECT_EQ(build_error("openai"), "llm provider 'openai' requires OPENAI_API_KEY to be set");
  EXPECT_EQ(build_error("claude"), "llm provider 'claude' requires ANTHROPIC_API_KEY to be set");
  EXPECT_EQ(build_error("gemini"), "llm provider 'gemini' requires GEMINI_API_KEY to be set");
  {
    ScopedEnv base("OPENAI_BASE_URL", "https://example.invalid/v1");
    EXPECT_EQ(build_error("openai"), "llm provider 'openai' requires OPENAI_API_KEY to be set");
  }
  {
    ScopedEnv not_utf8("OPENAI_API_KEY", "\xff\xfe");
    EXPECT_EQ(build_error("openai"), "llm provider 'openai' requires OPENAI_API_KEY to be set");
  }
  ScopedEnv empty("OPENAI_API_KEY", "");
  EXPECT_EQ(build_error("openai"), "built");
  EXPECT_EQ(build_error("ollama"), "built");
}

TEST(ProviderFactory, TimeoutVariableAndAgentLimits) {
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {"30", 30},   {"+30", 30},  {" 30", 120}, {"30 ", 120}, {"-1", 120},
      {"1.5", 120}, {"", 120},    {"+", 120},   {"30s", 120}, {"abc", 120},
      {"0", 0},     {std::nullopt, 120},        {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 120},
  };
  for (const auto& [text, t] : cases) EXPECT_EQ(parse_llm_timeout_secs(text), t) << text.value_or("<unset>");

  EXPECT_EQ(HttpLimits::for_timeout(30), (HttpLimits{90, 15, 30, 30, 30}));
  EXPECT_EQ(HttpLimits::for_timeout(100), (HttpLimits{160, 15, 50, 100, 100}));
  EXPECT_EQ(HttpLimits::for_timeout(0), (HttpLimits{60, 15, 30, 0, 0}));
  EXPECT_EQ(HttpLimits::for_timeout(UINT64_MAX).response_head, kMaxTimeoutSecs);

  CleanEnv env;
  ScopedEnv key("OPENAI_API_KEY", "k");
  ScopedEnv timeout("VANTREL_AI_LLM_TIMEOUT_SECS", "+100");
  EXPECT_EQ(as_openai(llm_client_for_provider("openai", "gpt-4o").value()).agent().limits(),
            HttpLimits::for_timeout(100));
  ScopedEnv bad("VANTREL_AI_LLM_TIMEOUT_SECS", "100 ");
  EXPECT_EQ(as_openai(llm_client_for_provider("ollama", "llama3").value()).agent().limits(),
            HttpLimits::for_timeout(120));
}

TEST(ProviderFactory, SettingsPerProvider) {
  CleanEnv env;
  ScopedEnv okey("OPENAI_API_KEY", "k");
  ScopedEnv gkey("GEMINI_API_KEY", "g");
  ScopedEnv akey("ANTHROPIC_API_KEY", "a");

  for (const char* model : {"gpt-5-mini", "gpt-5-mini-2025-08-07", "gpt-5"}) {
    EXPECT_TRUE(as_openai(llm_client_for_provider("openai", model).value()).settings().request_effort) << model;
  }
  for (const char* model : {"gpt-5.1", "gpt-4o"}) {
    EXPECT_FALSE(as_openai(llm_client_for_provider("openai", model).value()).settings().request_effort) << model;
  }
  SharedLlmClient openai = llm_client_for_provider("openai", "gpt-5").value();
  const OpenAiSettings& o = as_openai(openai).settings();
  EXPECT_EQ(o.base_url, kOpenAiBaseUrl);
  EXPECT_EQ(o.max_tokens_field, "max_completion_tokens");
  EXPECT_TRUE(o.structured_outputs && o.price_usage);

  SharedLlmClient ollama = llm_client_for_provider("ollama", "llama3").value();
  const OpenAiSettings& l = as_openai(ollama).settings();
  EXPECT_EQ(l.base_url, kOllamaBaseUrl);
  EXPECT_EQ(l.api_key.view(), "ollama");
  EXPECT_EQ(l.max_tokens_field, "max_tokens");
  EXPECT_FALSE(l.request_effort || l.structured_outputs || l.price_usage);
  EXPECT_EQ(as_openai(ollama).request_url(), "http://localhost:11434/v1/chat/completions");
  {
    ScopedEnv base("OLLAMA_BASE_URL", "http://gpu-box:11434/v1/");  // placeholder key: taken as written
    EXPECT_EQ(as_openai(llm_client_for_provider("ollama", "llama3").value()).settings().base_url,
              "http://gpu-box:11434/v1/");
  }

  const std::pair<std::optional<std::string>, std::optional<std::string>> efforts[] = {
      {std::nullopt, std::nullopt}, {" high ", "high"}, {"   ", std::nullopt}, {"extreme", "extreme"}};
  for (const auto& [text, effort] : efforts) {
    ScopedEnv e("VANTREL_GEMINI_REASONING_EFFORT", text);
    SharedLlmClient gemini = llm_client_for_provider("gemini", "gemini-3.5-flash").value();
    const OpenAiSettings& g = as_openai(gemini).settings();
    EXPECT_EQ(g.reasoning_effort, effort);
    EXPECT_EQ(g.base_url, kGeminiBaseUrl);
    EXPECT_EQ(g.max_tokens_field, "max_tokens");
    EXPECT_TRUE(g.price_usage);
    EXPECT_FALSE(g.request_effort || g.structured_outputs);
  }

  SharedLlmClient claude = llm_client_for_provider("claude", "claude-sonnet-4-5").value();
  EXPECT_EQ(claude->model_id(), "claude-sonnet-4-5");
  EXPECT_TRUE(claude->supports_structured_output());
  EXPECT_EQ(dynamic_cast<const AnthropicClient&>(*claude).endpoint(), kAnthropicMessagesUrl);
  EXPECT_EQ(claude->identity(), llm_client_for_provider("claude", "claude-opus-4").value()->identity());
}

TEST(ProviderFactory, CredentialsTravelOnlyOverTlsOrToLoopback) {
  CleanEnv env;
  ScopedEnv key("OPENAI_API_KEY", "sk-test-credential");
  const std::string refusal =
      "llm provider 'openai' requires OPENAI_BASE_URL to use https (plain http only for a loopback host)";
  for (const char* url : {"http://example.invalid", "127.0.0.1:8080", "ftp://127.0.0.1/", "HTTP://10.0.0.1/v1",
                          "http://127.0.0.1@example.invalid/", "http://128.0.0.1/", "", "https://"}) {
    ScopedEnv base("OPENAI_BASE_URL", url);
    EXPECT_EQ(build_error("openai"), refusal) << url;
  }
  for (const char* url : {"https://example.invalid/v1", "http://127.0.0.1:9/v1", "http://127.9.8.7/",
                          "http://localhost:8080", "http://[::1]:8080/", "HTTP://LOCALHOST/"}) {
    ScopedEnv base("OPENAI_BASE_URL", url);
    EXPECT_EQ(build_error("openai"), "built") << url;
  }
  // The same rule holds for endpoints handed to the other clients directly.
  OpenAiSettings gemini;
  gemini.provider = "gemini";
  gemini.base_url = "http://example.invalid/v1";
  EXPECT_FALSE(OpenAiClient::create(gemini, HttpAgent(120)).has_value());
  EXPECT_FALSE(AnthropicClient::create("m", SecretText("k"), "http://example.invalid/v1/messages", HttpAgent(120))
                   .has_value());
}

TEST(ProviderFactory, LoopbackPlainHttpReachesTheStub) {
  testing::StubServer* stub = testing::shared_stubs().plain;
  if (auto why = testing::missing_stub_tools(false)) GTEST_SKIP() << *why;
  ASSERT_NE(stub, nullptr) << "the stub server did not start";
  const std::string name = testing::StubServer::fresh_case("factory");
  stub->set_case(name, R"({"body": "{\"choices\":[{\"message\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}]}"})");
  CleanEnv env;
  ScopedEnv key("OPENAI_API_KEY", "sk-loopback-key");
  ScopedEnv base("OPENAI_BASE_URL", stub->origin() + "/" + name);
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");  // must be bypassed for loopback
  SharedLlmClient client = llm_client_for_provider("openai", "gpt-4o").value();
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::user("hi"));
  auto answer = client->complete(r);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->content, "hi");
  ASSERT_EQ(stub->requests(name).size(), 1u);
  EXPECT_EQ(testing::logged_header(stub->requests(name)[0], "authorization"), "Bearer sk-loopback-key");
}

}  // namespace
}  // namespace dz::llm
