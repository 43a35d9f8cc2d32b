#include <gtest/gtest.h>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "llm/claude/anthropic_client.hpp"
#include "llm/stub.hpp"

namespace dz::llm {
namespace {

using json::JsonValue;
using testing::StubServer;

JsonValue parse(std::string_view text) { return json::json_from_str(text).value(); }
std::string compact(const JsonValue& v) { return json::render_json(v).value(); }

std::string member(const JsonValue& body, std::string_view key) {
  const JsonValue* v = body.as_object().find(key);
  return v ? compact(*v) : "<absent>";
}

TEST(AnthropicRequestBody, MessagesSystemAndTools) {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::system(""));
  r.messages.push_back(CompletionMessage::user("q"));
  r.messages.push_back(CompletionMessage::system("a"));
  r.messages.push_back(CompletionMessage::assistant("t", {ToolCall{"i1", "f", parse(R"({"x":1})")},
                                                          ToolCall{"i2", "g", JsonValue::null()}}));
  r.messages.push_back(CompletionMessage::tool("i1", "r1", false));
  r.messages.push_back(CompletionMessage::tool("i2", "r2", true));
  r.messages.push_back(CompletionMessage::system("b"));
  r.messages.push_back(CompletionMessage::assistant(""));
  r.seed = 9;
  const JsonValue body = anthropic_request_body(r, "claude-sonnet-4-5");
  EXPECT_EQ(compact(body),
            R"({"max_tokens":4096,"messages":[{"content":"q","role":"user"},{"content":[{"text":"t","type":"text"},)"
            R"({"id":"i1","input":{"x":1},"name":"f","type":"tool_use"},{"id":"i2","input":null,"name":"g",)"
            R"("type":"tool_use"}],"role":"assistant"},{"content":[{"content":"r1","is_error":false,"tool_use_id":"i1",)"
            R"("type":"tool_result"}],"role":"user"},{"content":[{"content":"r2","is_error":true,"tool_use_id":"i2",)"
            R"("type":"tool_result"}],"role":"user"},{"content":[],"role":"assistant"}],"model":"claude-sonnet-4-5",)"
            R"("system":"a\nb"})");

  CompletionRequest only_empty_system;
  only_empty_system.messages = {CompletionMessage::system(""), CompletionMessage::system("")};
  only_empty_system.max_tokens = 100;
  EXPECT_EQ(compact(anthropic_request_body(only_empty_system, "m")), R"({"max_tokens":100,"messages":[],"model":"m"})");
  CompletionRequest trailing;
  trailing.messages = {CompletionMessage::system("a"), CompletionMessage::system("")};
  EXPECT_EQ(member(anthropic_request_body(trailing, "m"), "system"), "\"a\\n\"");

  CompletionRequest tools;
  tools.tools = {ToolSpec{"search", "S", parse(R"({"type":"object"})")}};
  EXPECT_EQ(member(anthropic_request_body(tools, "m"), "tools"),
            R"([{"description":"S","input_schema":{"type":"object"},"name":"search"}])");
  EXPECT_EQ(member(anthropic_request_body(tools, "m"), "tool_choice"), "<absent>");
  tools.tool_choice = ToolChoice::any();
  EXPECT_EQ(member(anthropic_request_body(tools, "m"), "tool_choice"), R"({"type":"any"})");
  tools.tool_choice = ToolChoice::tool("search");
  EXPECT_EQ(member(anthropic_request_body(tools, "m"), "tool_choice"), R"({"name":"search","type":"tool"})");
  tools.tools.clear();
  EXPECT_EQ(member(anthropic_request_body(tools, "m"), "tool_choice"), "<absent>");
}

TEST(AnthropicRequestBody, TemperatureEffortSchemaStop) {
  const std::pair<const char*, bool> models[] = {
      {"claude-sonnet-4", true},      {"claude-opus-4", true},        {"claude-opus-4-5", true},
      {"claude-opus-4-6-20260101", true}, {"claude-opus-4-x", true},  {"claude-opus-4-+", true},
      {"claude-opus-4-+6", true},     {"claude-opus-4-", true},       {"claude-opus-4-7", false},
      {"claude-opus-4-+7", false},    {"claude-opus-4-10", false},    {"claude-opus-4-7-20260301", false},
      {"claude-opus-4-99999999999", true}, {"claude-fable-5", false}, {"claude-fable-", false},
  };
  for (const auto& [model, sent] : models) {
    CompletionRequest r;
    r.temperature = 0.5f;
    EXPECT_EQ(member(anthropic_request_body(r, model), "temperature"), sent ? "0.5" : "<absent>") << model;
  }
  CompletionRequest r;
  r.effort = ReasoningEffort::Max;
  EXPECT_EQ(member(anthropic_request_body(r, "m"), "output_config"), R"({"effort":"max"})");
  r.output_schema = parse(R"({"type":"object"})");
  r.stop = {"END"};
  const JsonValue body = anthropic_request_body(r, "m");
  EXPECT_EQ(member(body, "output_config"), R"({"effort":"max","format":{"schema":{"type":"object"},"type":"json_schema"}})");
  EXPECT_EQ(member(body, "stop_sequences"), R"(["END"])");
  EXPECT_EQ(member(anthropic_request_body(CompletionRequest{}, "m"), "output_config"), "<absent>");
}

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

TEST(AnthropicAnswer, LenientReading) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "llm backend error: anthropic: missing content array"},
      {R"({"content":{}})", "llm backend error: anthropic: missing content array"},
      {R"({"content":[],"stop_reason":"end_turn"})", "Stop content="},
      {R"({"content":[{"type":"x"}],"stop_reason":"max_tokens"})",
       "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [x]); raise "
       "max_tokens or cap reasoning via output_config effort"},
      {R"({"content":[{"type":"x"},{},3,{"type":7}],"stop_reason":"model_context_window_exceeded"})",
       "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [x, untyped, "
       "untyped, untyped]); raise max_tokens or cap reasoning via output_config effort"},
      {R"({"content":[],"stop_reason":"max_tokens"})",
       "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: []); raise "
       "max_tokens or cap reasoning via output_config effort"},
      {R"({"content":[{"type":"text","text":"partial"}],"stop_reason":"max_tokens"})", "Length content=partial"},
      {R"({"content":[{"type":"x"}],"stop_reason":"end_turn"})", "Stop content="},
      {R"({"content":[{"type":"text"},{"type":"text","text":"a"}],"stop_reason":"stop_sequence"})", "Stop content=a"},
      {R"({"content":[{"type":"text","text":"sorry"}],"stop_reason":"refusal"})", "Refusal content=sorry"},
      {R"({"content":[{"type":"tool_use","id":"t","name":"f","input":[1]}],"stop_reason":"tool_use"})",
       "ToolUse content= call(t,f,[1])"},
      {R"({"content":[],"stop_reason":"pause_turn"})", "Error content="},
      {R"({"content":[],"stop_reason":null})", "Error content="},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":7}})",
       "Stop content= usage=100/7 cost"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":100}})", "Stop content="},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":7,"cache_read_input_tokens":-1}})",
       "Stop content="},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":4294967295,"output_tokens":7,"cache_read_input_tokens":1}})",
       "Stop content="},
  };
  for (const auto& [answer, expect] : cases) {
    EXPECT_EQ(summary(read_anthropic_answer(parse(answer), "claude-sonnet-4-5")), expect) << answer;
  }
  auto unpriced = read_anthropic_answer(parse(R"({"content":[],"usage":{"input_tokens":1,"output_tokens":2}})"), "x");
  EXPECT_EQ(unpriced->usage, (TokenUsage{1, 2, std::nullopt}));
  auto priced = read_anthropic_answer(parse(R"({"content":[],"usage":{"input_tokens":1000000,"output_tokens":0}})"),
                                      "claude-sonnet-4-20250514");
  EXPECT_EQ(priced->usage->cost_usd, 3.0);
}

class AnthropicOverStub : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_ = &testing::shared_stubs();
    if (auto why = testing::missing_stub_tools(true)) GTEST_SKIP() << *why;
    ASSERT_NE(stubs_->tls, nullptr) << "the TLS stub server did not start";
    tls_ = stubs_->tls;
  }

  std::shared_ptr<AnthropicClient> client(std::string model, const std::string& case_name) {
    return AnthropicClient::create(std::move(model), SecretText("sk-ant-test-key"),
                                   tls_->origin() + "/" + case_name + "/v1/messages",
                                   HttpAgent(30, stubs_->cert->cert_file))
        .value();
  }

  std::string recorded(const std::string& file) {
    const std::string name = StubServer::fresh_case("claude");
    tls_->set_case(name, R"({"body_file": ")" + testing::answers_dir() + "/" + file + R"("})");
    return name;
  }

  testing::SharedStubs* stubs_ = nullptr;
  StubServer* tls_ = nullptr;
};

TEST_F(AnthropicOverStub, HeadersBodyAndRecordedAnswers) {
  const std::string name = recorded("anthropic_text.json");
  auto c = client("claude-sonnet-4-5", name);
  CompletionRequest r;
  r.messages = {CompletionMessage::system("a"), CompletionMessage::user("hi"), CompletionMessage::system("b")};
  r.temperature = 0.25f;
  r.seed = 5;
  auto answer = c->complete(r);
  EXPECT_EQ(summary(answer), "Stop content=Hello world usage=125/7 cost");
  EXPECT_DOUBLE_EQ(*answer->usage->cost_usd, 125 / 1e6 * 3 + 7 / 1e6 * 15);

  auto log = tls_->requests(name);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].as_object().find("path")->as_string(), "/" + name + "/v1/messages");
  EXPECT_EQ(testing::logged_header(log[0], "x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(testing::logged_header(log[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(testing::logged_header(log[0], "content-type"), "application/json");
  const std::string body = testing::logged_body(log[0]);
  EXPECT_NE(body.find("\n  \"max_tokens\": 4096,\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n  \"system\": \"a\\nb\",\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("seed"), std::string::npos);
  EXPECT_EQ(parse(body), anthropic_request_body(r, "claude-sonnet-4-5"));

  EXPECT_EQ(summary(client("claude-opus-4-5", recorded("anthropic_tool_use.json"))->complete(r)),
            R"(ToolUse content=Searching. call(toolu_1,search,{"k":3,"q":"rust"}) call(,noop,null) usage=1000000/0 cost)");
  EXPECT_EQ(client("claude-opus-4-7", recorded("anthropic_output_limit.json"))->complete(r).error().display(),
            "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [x, "
            "untyped]); raise max_tokens or cap reasoning via output_config effort");
}

TEST_F(AnthropicOverStub, IdentityAndErrors) {
  const std::string name = StubServer::fresh_case("claude");
  tls_->set_case(name, R"({"status": 401, "body": "{\"error\":\"invalid x-api-key sk-ant-test-key\"}"})");
  auto c = client("claude-haiku-4-5", name);
  EXPECT_EQ(c->complete(CompletionRequest{}).error().display(),
            "llm http 401: {\"error\":\"invalid x-api-key <redacted>\"}");
  EXPECT_EQ(c->identity().provider, "claude");
  EXPECT_EQ(c->identity(), LlmClientIdentity::create("claude", c->endpoint(), AnthropicClient::wire_defaults()));
  EXPECT_EQ(AnthropicClient::wire_defaults(), (WireDefaults{{"wire", "anthropic-messages-v2"},
                                                            {"anthropic-version", "2023-06-01"},
                                                            {"default_max_tokens", "4096"},
                                                            {"structured_outputs", "json-schema-output-config-v1"}}));
}

}  // namespace
}  // namespace dz::llm
