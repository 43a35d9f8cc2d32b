#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "llm/lib/canonical.hpp"
#include "llm/openai/openai_client.hpp"
#include "llm/provider_factory.hpp"
#include "llm/stub.hpp"

namespace dz::llm {
namespace {

using json::JsonValue;
using testing::ScopedEnv;
using testing::StubServer;

JsonValue parse(std::string_view text) { return json::json_from_str(text).value(); }
std::string compact(const JsonValue& v) { return json::render_json(v).value(); }

// The settings the factory gives a provider (its environment supplied here).
OpenAiSettings factory_settings(std::string_view provider, std::string_view model,
                                std::optional<std::string> gemini_effort = std::nullopt) {
  ScopedEnv a("OPENAI_API_KEY", "k"), b("GEMINI_API_KEY", "k"), c("OPENAI_BASE_URL", std::nullopt);
  ScopedEnv d("VANTREL_GEMINI_REASONING_EFFORT", gemini_effort);
  SharedLlmClient client = llm_client_for_provider(provider, model).value();
  return dynamic_cast<const OpenAiClient&>(*client).settings();
}

CompletionRequest ask(std::string text) {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::user(std::move(text)));
  return r;
}

ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "", parse(R"({"type":"object"})")}; }

TEST(OpenAiRequestBody, MembersByRequest) {
  OpenAiSettings s = factory_settings("openai", "gpt-4o");
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::system(""));
  r.messages.push_back(CompletionMessage::assistant("", {ToolCall{"c1", "f", parse(R"({"b":"x y","a":1})")}}));
  r.messages.push_back(CompletionMessage::tool("c1", "failed", true));
  r.messages.push_back(CompletionMessage::assistant("text"));
  r.tool_choice = ToolChoice::any();  // dropped: no tools
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  r.seed = 7;
  r.stop = {"a", ""};
  EXPECT_EQ(compact(openai_request_body(r, s).value()),
            R"({"messages":[{"content":"","role":"system"},{"content":null,"role":"assistant","tool_calls":[{"function":)"
            R"({"arguments":"{\"a\":1,\"b\":\"x y\"}","name":"f"},"id":"c1","type":"function"}]},{"content":"failed",)"
            R"("role":"tool","tool_call_id":"c1"},{"content":"text","role":"assistant"}],"model":"gpt-4o","seed":7,)"
            R"("stop":["a",""],"temperature":null})");

  CompletionRequest t = ask("q");
  t.tools = {ToolSpec{"search", "", parse(R"({"type":"object"})")}};
  t.temperature = 0.7f;
  EXPECT_EQ(compact(openai_request_body(t, s).value()),
            R"({"messages":[{"content":"q","role":"user"}],"model":"gpt-4o","temperature":0.7,"tools":[{"function":)"
            R"({"description":"","name":"search","parameters":{"type":"object"}},"type":"function"}]})");
  t.tool_choice = ToolChoice::any();
  EXPECT_EQ(*openai_request_body(t, s).value().as_object().find("tool_choice"), JsonValue::string("required"));
  t.tool_choice = ToolChoice::tool("search");
  EXPECT_EQ(compact(*openai_request_body(t, s).value().as_object().find("tool_choice")),
            R"({"function":{"name":"search"},"type":"function"})");

  CompletionRequest schema = ask("q");
  schema.output_schema = parse(R"({"type":"object"})");
  EXPECT_EQ(compact(*openai_request_body(schema, s).value().as_object().find("response_format")),
            R"({"json_schema":{"name":"vantrel_structured_output","schema":{"type":"object"},"strict":true},)"
            R"("type":"json_schema"})");
}

TEST(OpenAiRequestBody, EffortAndSchemaRules) {
  auto outcome = [](const OpenAiSettings& s, std::optional<ReasoningEffort> effort, bool schema = false) {
    CompletionRequest r = ask("q");
    r.effort = effort;
    if (schema) r.output_schema = JsonValue::object();
    auto body = openai_request_body(r, s);
    if (!body) return body.error().display();
    const JsonValue* e = body->as_object().find("reasoning_effort");
    return e ? "effort " + e->as_string() : std::string("no effort");
  };
  const OpenAiSettings gpt4o = factory_settings("openai", "gpt-4o");
  const OpenAiSettings gpt5 = factory_settings("openai", "gpt-5");
  const OpenAiSettings mini = factory_settings("openai", "gpt-5-mini");
  const OpenAiSettings gemini = factory_settings("gemini", "gemini-3.5-flash", "high");
  const OpenAiSettings ollama = factory_settings("ollama", "llama3");

  EXPECT_EQ(outcome(mini, ReasoningEffort::High), "effort high");
  EXPECT_EQ(outcome(gpt5, ReasoningEffort::Low), "effort low");
  EXPECT_EQ(outcome(gpt5, std::nullopt), "no effort");
  EXPECT_EQ(outcome(gpt4o, ReasoningEffort::High),
            "llm request unsupported: openai: request effort=high is not supported by model gpt-4o under profile "
            "unsupported");
  EXPECT_EQ(outcome(gpt5, ReasoningEffort::Max),
            "llm request unsupported: openai: request effort=max is not supported by model gpt-5 under profile "
            "reasoning-effort-low-medium-high-v1");
  EXPECT_EQ(outcome(gemini, std::nullopt), "effort high");
  EXPECT_EQ(outcome(gemini, ReasoningEffort::Low),
            "llm request unsupported: gemini: request effort=low is not supported by model gemini-3.5-flash under "
            "profile unsupported");
  EXPECT_EQ(outcome(ollama, std::nullopt, true),
            "llm request unsupported: ollama: strict output_schema is not supported by this client");
  // The effort rule is checked first.
  EXPECT_EQ(outcome(ollama, ReasoningEffort::Medium, true),
            "llm request unsupported: ollama: request effort=medium is not supported by model llama3 under profile "
            "unsupported");
  OpenAiSettings fixed_and_open = mini;
  fixed_and_open.reasoning_effort = "low";
  EXPECT_EQ(outcome(fixed_and_open, ReasoningEffort::High),
            "llm request unsupported: openai: request effort cannot override the client's fixed reasoning_effort");
}

TEST(OpenAiClientIdentity, WireDefaultsFollowTheSettings) {
  auto client = [](OpenAiSettings s) { return OpenAiClient::create(std::move(s), HttpAgent(1)).value(); };
  auto gpt5 = client(factory_settings("openai", "gpt-5"));
  EXPECT_EQ(gpt5->wire_defaults(), (WireDefaults{{"wire", "openai-chat-completions-v3"},
                                                 {"max_tokens_field", "max_completion_tokens"},
                                                 {"reasoning_effort", "<none>"},
                                                 {"request_effort", "reasoning-effort-low-medium-high-v1"},
                                                 {"structured_outputs", "strict-json-schema-v1"}}));
  auto gemini = client(factory_settings("gemini", "g", "high"));
  EXPECT_EQ(gemini->wire_defaults(), (WireDefaults{{"wire", "openai-chat-completions-v2"},
                                                   {"max_tokens_field", "max_tokens"},
                                                   {"reasoning_effort", "high"},
                                                   {"structured_outputs", "unsupported"}}));
  EXPECT_EQ(gemini->identity().provider, "gemini");
  EXPECT_NE(gemini->identity().wire_defaults_sha256, client(factory_settings("gemini", "g"))->identity().wire_defaults_sha256);
}

// Reading answers: each lenient rule with its case.
struct AnswerCase {
  const char* name;
  std::string answer;
  const char* expect;  // the response summarised, or the error's display text
  ToolChoice choice = ToolChoice::automatic();
  std::vector<std::string> tools = {};
  const char* model = "gpt-4o-mini";
};

std::string summary(const Result<CompletionResponse, LlmClientError>& r) {
  if (!r) return r.error().display();
  std::string s = std::string(finish_reason_debug_name(r->finish_reason)) + " content=" + r->content;
  for (const ToolCall& c : r->tool_calls) s += " call(" + c.id + "," + c.name + "," + compact(c.arguments) + ")";
  if (r->usage) {
    s += " usage=" + std::to_string(r->usage->input_tokens) + "/" + std::to_string(r->usage->output_tokens);
    if (r->usage->cost_usd) s += " cost";
  }
  return s;
}

TEST(OpenAiAnswer, LenientReading) {
  const std::string usage = R"(,"usage":{"prompt_tokens":10,"completion_tokens":5)";
  const AnswerCase cases[] = {
      {"not an object", "[]", "llm backend error: openai: missing choices"},
      {"empty choices", R"({"choices":[]})", "llm backend error: openai: missing choices"},
      {"empty choice", R"({"choices":[{}]})", "llm backend error: openai: missing message"},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", "llm backend error: openai: missing message"},
      {"null content", R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}]})", "Stop content="},
      {"message not an object", R"({"choices":[{"message":3,"finish_reason":"length"}]})", "Length content="},
      {"refusal beats tool calls",
       R"({"choices":[{"message":{"content":"c","refusal":"no","tool_calls":[{"function":{"arguments":"{}"}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       "Refusal content=no"},
      {"empty refusal ignored", R"({"choices":[{"message":{"content":"c","refusal":""},"finish_reason":"stop"}]})",
       "Stop content=c"},
      {"content filter drops calls",
       R"({"choices":[{"message":{"content":"","refusal":"r","tool_calls":[{"function":{"arguments":"{}"}}]},)"
       R"("finish_reason":"content_filter"}]})",
       "ContentFilter content=r"},
      {"one bad call empties the list",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"b","function":{"name":"g","arguments":"{oops"}}]},"finish_reason":"stop"}]})",
       "ToolUse content="},
      {"arguments as an object",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":{}}}]}}]})", "ToolUse content="},
      {"arguments empty", R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":""}}]}}]})",
       "ToolUse content="},
      {"scalar arguments, missing id",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"\"s\""}},)"
       R"({"id":7,"function":{"arguments":"1.0"}}]}}]})",
       R"(ToolUse content= call(,f,"s") call(,,1.0))"},
      {"tool_calls finish without calls", R"({"choices":[{"message":{"content":"x"},"finish_reason":"tool_calls"}]})",
       "ToolUse content=x"},
      {"function_call finish", R"({"choices":[{"message":{},"finish_reason":"function_call"}]})", "ToolUse content="},
      {"unknown finish", R"({"choices":[{"message":{},"finish_reason":"STOP"}]})", "Error content="},
      {"finish read from the choice", R"({"choices":[{"message":{"finish_reason":"stop"}}]})", "Error content="},
      {"usage", (R"({"choices":[{"message":{},"finish_reason":"stop"}])" + usage + R"(,"total_tokens":15}})"),
       "Stop content= usage=10/5 cost"},
      {"usage without total", (R"({"choices":[{"message":{},"finish_reason":"stop"}])" + usage + "}}"),
       "Stop content= usage=10/5 cost"},
      {"usage total mismatch",
       (R"({"choices":[{"message":{},"finish_reason":"stop"}])" + usage + R"(,"total_tokens":16}})"),
       "Stop content="},
      {"usage as decimal",
       R"({"choices":[{"message":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10.0,"completion_tokens":5}})",
       "Stop content="},
      {"usage over 32 bits",
       R"({"choices":[{"message":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":4294967296,"completion_tokens":5}})",
       "Stop content="},
      {"usage total as text",
       R"({"choices":[{"message":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":"3"}})",
       "Stop content="},
      {"unpriced model", (R"({"choices":[{"message":{},"finish_reason":"stop"}])" + usage + "}}"),
       "Stop content= usage=10/5", ToolChoice::automatic(), {}, "llama3"},
      {"recovered call", R"({"choices":[{"message":{"content":"ok {\"name\":\"search\",\"arguments\":{\"q\":\"x\"}}"}}]})",
       R"(ToolUse content=ok {"name":"search","arguments":{"q":"x"}} call(recovered_search,search,{"q":"x"}))",
       ToolChoice::tool("search"), {"other", "search"}},
      {"no recovery under auto", R"({"choices":[{"message":{"content":"{\"name\":\"search\"}"},"finish_reason":"stop"}]})",
       R"(Stop content={"name":"search"})", ToolChoice::automatic(), {"search"}},
  };
  const OpenAiSettings priced = factory_settings("openai", "gpt-4o-mini");
  for (const AnswerCase& c : cases) {
    OpenAiSettings s = priced;
    s.model = c.model;
    CompletionRequest r = ask("q");
    r.tool_choice = c.choice;
    for (const std::string& n : c.tools) r.tools.push_back(tool(n));
    EXPECT_EQ(summary(read_openai_answer(parse(c.answer), r, s)), c.expect) << c.name;
  }
  OpenAiSettings ollama = factory_settings("ollama", "gpt-4o-mini");
  EXPECT_EQ(summary(read_openai_answer(parse(R"({"choices":[{"message":{},"finish_reason":"stop"}])" + usage + "}}"),
                                       ask("q"), ollama)),
            "Stop content= usage=10/5");
}

TEST(TextToolCall, Extraction) {
  struct Case {
    const char* content;
    std::vector<std::string> tools;
    const char* expect;  // "id name args" or "none"
  };
  const Case cases[] = {
      {R"(Let me search {"name":"search","arguments":{"q":"x"}} now)", {"search"}, R"(recovered_search search {"q":"x"})"},
      {R"({"name":"search","parameters":{"p":1},"arguments":{"a":2}})", {"search"}, R"(recovered_search search {"p":1})"},
      {R"({"name":"search","arguments":"{\"q\":1}"})", {"search"}, R"(recovered_search search "{\"q\":1}")"},
      {R"({"name":"search"})", {"search"}, "recovered_search search {}"},
      {R"({"name":"nope"})", {"search"}, "none"},
      {R"({"q":"x"})", {"lookup"}, R"(recovered_lookup lookup {"q":"x"})"},
      {R"({"q":"x"})", {"lookup", "search"}, "none"},
      {R"({"name":5,"q":"x"})", {"lookup"}, R"(recovered_lookup lookup {"name":5,"q":"x"})"},
      {R"({"tool_calls":[]})", {"lookup"}, "none"},
      {R"({"name":"search","arguments":{"q":"a } b \" { c"}})", {"search"}, R"(recovered_search search {"q":"a } b \" { c"})"},
      {R"({"name":"search", oops} {"name":"search"})", {"search"}, "none"},
      {R"(no braces here)", {"search"}, "none"},
      {R"({"name":"search")", {"search"}, "none"},
      {R"([{"name":"search"}])", {"search"}, "recovered_search search {}"},
  };
  for (const Case& c : cases) {
    std::optional<ToolCall> call = extract_text_tool_call(c.content, c.tools);
    const std::string got = call ? call->id + " " + call->name + " " + compact(call->arguments) : "none";
    EXPECT_EQ(got, c.expect) << c.content;
  }
}

class OpenAiOverStub : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_ = &testing::shared_stubs();
    if (auto why = testing::missing_stub_tools(true)) GTEST_SKIP() << *why;
    ASSERT_NE(stubs_->tls, nullptr) << "the TLS stub server did not start";
    tls_ = stubs_->tls;
  }

  std::shared_ptr<OpenAiClient> client(OpenAiSettings s, const std::string& case_name, std::string suffix = "") {
    s.base_url = tls_->origin() + "/" + case_name + suffix;
    return OpenAiClient::create(std::move(s), HttpAgent(30, stubs_->cert->cert_file)).value();
  }

  std::string recorded(const std::string& file) {
    const std::string name = StubServer::fresh_case("openai");
    tls_->set_case(name, R"({"body_file": ")" + testing::answers_dir() + "/" + file + R"("})");
    return name;
  }

  testing::SharedStubs* stubs_ = nullptr;
  StubServer* tls_ = nullptr;
};

TEST_F(OpenAiOverStub, PostsToChatCompletionsWithBearerAndPrettyBody) {
  const std::string name = recorded("openai_text.json");
  OpenAiSettings s = factory_settings("openai", "gpt-4o-mini");
  s.api_key = SecretText("k");
  std::optional<LlmClientIdentity> first;
  CompletionRequest r = ask("hi");
  r.max_tokens = 256;
  for (const char* suffix : {"", "/", "//"}) {
    auto c = client(s, name, suffix);
    if (!first) first = c->identity();
    EXPECT_EQ(c->identity(), *first) << suffix;
    auto answer = c->complete(r);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(summary(answer), "Stop content=Hello from the stub usage=10/5 cost");
    EXPECT_DOUBLE_EQ(*answer->usage->cost_usd, 10 / 1e6 * 0.15 + 5 / 1e6 * 0.6);
  }
  auto log = tls_->requests(name);
  ASSERT_EQ(log.size(), 3u);
  for (const JsonValue& req : log) {
    EXPECT_EQ(req.as_object().find("path")->as_string(), "/" + name + "/chat/completions");
    EXPECT_EQ(testing::logged_header(req, "authorization"), "Bearer k");
    EXPECT_EQ(testing::logged_header(req, "content-type"), "application/json");
    const std::string body = testing::logged_body(req);
    EXPECT_NE(body.find("\n  \"max_completion_tokens\": 256,\n"), std::string::npos) << body;
    EXPECT_EQ(parse(body), openai_request_body(r, s).value());
  }
  for (const char* provider : {"gemini", "ollama"}) {
    const std::string other = recorded("openai_text.json");
    auto answer = client(factory_settings(provider, "m"), other)->complete(r);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_NE(testing::logged_body(tls_->requests(other).at(0)).find("\n  \"max_tokens\": 256,\n"), std::string::npos);
  }
}

TEST_F(OpenAiOverStub, EmptyKeySendsBearerWithItsSpace) {
  const std::string name = recorded("openai_text.json");
  OpenAiSettings s = factory_settings("openai", "gpt-4o");
  s.api_key = SecretText("");
  ASSERT_TRUE(client(s, name)->complete(ask("q")).has_value());
  EXPECT_EQ(testing::logged_header(tls_->requests(name).at(0), "authorization"), "Bearer ");
}

TEST_F(OpenAiOverStub, RefusalsSendNothing) {
  const std::string name = recorded("openai_text.json");
  CompletionRequest high = ask("q");
  high.effort = ReasoningEffort::High;
  EXPECT_EQ(client(factory_settings("openai", "gpt-4o"), name)->complete(high).error().display(),
            "llm request unsupported: openai: request effort=high is not supported by model gpt-4o under profile "
            "unsupported");
  CompletionRequest max = ask("q");
  max.effort = ReasoningEffort::Max;
  EXPECT_EQ(client(factory_settings("openai", "gpt-5"), name)->complete(max).error().display(),
            "llm request unsupported: openai: request effort=max is not supported by model gpt-5 under profile "
            "reasoning-effort-low-medium-high-v1");
  CompletionRequest schema = ask("q");
  schema.output_schema = parse(R"({"type":"object"})");
  EXPECT_EQ(client(factory_settings("gemini", "gemini-3.5-flash"), name)->complete(schema).error().display(),
            "llm request unsupported: gemini: strict output_schema is not supported by this client");
  EXPECT_TRUE(tls_->requests(name).empty());
}

TEST_F(OpenAiOverStub, RecordedToolCallAnswers) {
  const std::string calls = recorded("openai_tool_calls.json");
  auto gpt5 = client(factory_settings("openai", "gpt-5"), calls);
  auto answer = gpt5->complete(ask("q"));
  EXPECT_EQ(summary(answer), R"(ToolUse content= call(call_1,search,{"k":3,"q":"rust"}) call(call_2,fetch,42) usage=1000/500 cost)");
  EXPECT_DOUBLE_EQ(*answer->usage->cost_usd, 0.00625);

  const std::string text = recorded("openai_text_tool_call.json");
  CompletionRequest r = ask("q");
  r.tools = {tool("search"), tool("other")};
  r.tool_choice = ToolChoice::tool("search");
  auto recovered = client(factory_settings("ollama", "llama3.1"), text)->complete(r);
  ASSERT_TRUE(recovered.has_value());
  ASSERT_EQ(recovered->tool_calls.size(), 1u);
  EXPECT_EQ(recovered->tool_calls[0].id, "recovered_search");
  EXPECT_EQ(compact(recovered->tool_calls[0].arguments), R"({"q":"a } inside"})");
  EXPECT_TRUE(recovered->content.starts_with("I will look that up: {"));
  EXPECT_EQ(recovered->usage, (TokenUsage{12, 9, std::nullopt}));  // ollama never prices
}

TEST_F(OpenAiOverStub, DocumentsTooDeepToWriteAreRefusedUnsent) {
  const std::string name = recorded("openai_text.json");
  JsonValue deep = JsonValue::object();
  for (int i = 0; i < 300; ++i) deep = JsonValue::array({std::move(deep)});
  auto c = client(factory_settings("openai", "gpt-4o"), name);
  // Arguments travel as compact text inside a string, at any depth; the
  // canonical form exists for such a request too.
  CompletionRequest args = ask("q");
  args.messages.push_back(CompletionMessage::assistant("", {ToolCall{"c", "f", deep}}));
  EXPECT_EQ(completion_request_hash("gpt-4o", args).size(), 64u);
  ASSERT_TRUE(c->complete(args).has_value());
  // A schema is nested into the body itself and cannot be written.
  CompletionRequest schema = ask("q");
  schema.output_schema = deep;
  auto answer = c->complete(schema);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "llm transport error: request body: recursion limit exceeded");
  EXPECT_EQ(tls_->requests(name).size(), 1u);
}

TEST_F(OpenAiOverStub, ManyThreadsOnOneClient) {
  const std::string name = recorded("openai_text.json");
  auto c = client(factory_settings("openai", "gpt-4o-mini"), name);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto a = c->complete(ask("thread " + std::to_string(t)));
        if (a && a->content == "Hello from the stub") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 320);
  std::set<std::string> connections;
  for (const JsonValue& req : tls_->requests(name)) connections.insert(req.as_object().find("conn")->number_text());
  EXPECT_EQ(connections.size(), 320u);
}

}  // namespace
}  // namespace dz::llm
