#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mcp/server/metadata.hpp"

namespace dz::mcp {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) { return json::json_from_str_verbatim(text).value(); }

// "legacy", "modern", or the error's code and message.
std::string classify(std::string_view method, std::string_view params) {
  const JsonValue request = parse(std::string(R"({"jsonrpc":"2.0","id":3,"method":")") + std::string(method) + "\"" +
                                  (params.empty() ? "" : ",\"params\":" + std::string(params)) + "}");
  auto verdict = validate_request_meta(request, method, JsonValue::from_i64(3));
  if (verdict) return *verdict ? "modern" : "legacy";
  const auto& error = verdict.error().as_object().find("error")->as_object();
  std::string out = error.find("code")->number_text() + " " + error.find("message")->as_string();
  if (const JsonValue* data = error.find("data")) out += " " + json::render_json(*data).value();
  return out;
}

std::string meta(std::string_view members) {
  return std::string(R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})") +
         std::string(members) + "}}";
}

TEST(RequestMeta, ClassifiesInCheckOrder) {
  struct Case {
    const char* method;
    std::string params;
    const char* verdict;
  } cases[] = {
      {"tools/list", "", "legacy"},
      {"tools/list", "{}", "legacy"},
      {"tools/list", R"({"_meta":{"progressToken":1}})", "legacy"},
      {"tools/list", R"({"_meta":{"progressToken":true}})", "legacy"},
      {"tools/list", R"({"_meta":5})", "-32602 request params._meta must be an object"},
      {"tools/list", meta(""), "modern"},
      {"server/discover", "", "-32602 request params._meta must be an object"},
      {"server/discover", "{}", "-32602 request params._meta must be an object"},
      {"server/discover", R"({"_meta":{}})", "-32602 request metadata requires a protocol version"},
      {"server/discover", R"({"_meta":{"progressToken":1}})", "-32602 request metadata requires a protocol version"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/clientInfo":{}}})", "-32602 request metadata requires a protocol version"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})", "-32602 request metadata requires a protocol version"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}})",
       R"(-32022 unsupported protocol version {"requested":"2025-11-25","supported":["2026-07-28"]})"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", "-32602 request metadata requires client capabilities"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}})",
       "-32602 request metadata requires client capabilities"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":1}}})",
       "-32602 request metadata contains malformed client capabilities"},
      {"tools/list", meta(R"(,"io.modelcontextprotocol/clientInfo":{"name":"c"})"), "-32602 client info requires string name and version fields"},
      {"tools/list", meta(R"(,"progressToken":true)"), "-32602 request metadata contains an invalid progress token"},
      {"tools/list", meta(R"(,"progressToken":"t","io.modelcontextprotocol/logLevel":"Info")"), "-32602 request metadata contains an invalid log level"},
      {"tools/list", meta(R"(,"progressToken":1.5,"io.modelcontextprotocol/logLevel":"emergency")"), "modern"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.method, c.params), c.verdict) << c.method << " " << c.params;
}

TEST(RequestMeta, ClientCapabilitiesAndExtensionIdentifiers) {
  struct Case {
    const char* capabilities;
    bool accepted;
  } cases[] = {
      {R"({})", true},
      {R"({"roots":{},"sampling":{"context":{},"tools":{}},"elicitation":{"form":{},"url":{}},"experimental":{"x":{}}})", true},
      {R"({"sampling":{"tools":1}})", false},
      {R"({"elicitation":[]})", false},
      {R"({"experimental":{"x":1}})", false},
      {R"({"unknown":5})", true},
      {R"({"extensions":{"io.example/feature":{}}})", true},
      {R"({"extensions":{"a/b":{}}})", true},
      {R"({"extensions":{"a-b.c1/x_y.z-9":{}}})", true},
      {R"({"extensions":{"ab":{}}})", false},
      {R"({"extensions":{"/x":{}}})", false},
      {R"({"extensions":{"a./x":{}}})", false},
      {R"({"extensions":{"1a/x":{}}})", false},
      {R"({"extensions":{"a-/x":{}}})", false},
      {R"({"extensions":{"a/x/y":{}}})", false},
      {R"({"extensions":{"a/":{}}})", false},
      {R"({"extensions":{"a/-x":{}}})", false},
      {R"({"extensions":{"a/x":1}})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validate_client_capabilities(parse(c.capabilities).as_object()), c.accepted) << c.capabilities;
}

TEST(RequestMeta, ClientInfoAndLogLevel) {
  struct Case {
    const char* info;
    bool accepted;
  } cases[] = {
      {R"({"name":"c","version":"1"})", true},
      {R"({"name":"c","version":"1","extra":5,"title":"t","description":"d","websiteUrl":"u"})", true},
      {R"({"name":"c"})", false},
      {R"({"name":"c","version":1})", false},
      {R"({"name":"c","version":"1","title":5})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"s","theme":"dark","sizes":["1x1"],"mimeType":"m"}]})", true},
      {R"({"name":"c","version":"1","icons":[{"src":"s","theme":"dim"}]})", false},
      {R"({"name":"c","version":"1","icons":[{"theme":"light"}]})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"s","sizes":[1]}]})", false},
      {R"("c")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_client_info(parse(c.info)), c.accepted) << c.info;
  for (const char* level : {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"})
    EXPECT_TRUE(validate_log_level(JsonValue::string(level)));
  for (const char* level : {"Info", "trace", ""}) EXPECT_FALSE(validate_log_level(JsonValue::string(level)));
  EXPECT_FALSE(validate_log_level(JsonValue::from_i64(1)));
}

TEST(RequestMeta, DecorationByMethod) {
  const char* server = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"vantrel-mem","version":"2.7.0"}})";
  struct Case {
    const char* method;
    std::string decorated;
  } cases[] = {
      {"tools/call", std::string("{") + server + R"(,"a":1,"resultType":"complete"})"},
      {"tools/list", std::string("{") + server + R"(,"a":1,"cacheScope":"public","resultType":"complete","ttlMs":3600000})"},
      {"resources/read", std::string("{") + server + R"(,"a":1,"cacheScope":"private","resultType":"complete","ttlMs":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::render_json(decorate_modern_result(parse(R"({"a":1})"), c.method, true)).value(), c.decorated);
    EXPECT_EQ(json::render_json(decorate_modern_result(parse(R"({"a":1})"), c.method, false)).value(), R"({"a":1})");
  }
  // A result's own _meta keeps its members.
  EXPECT_EQ(json::render_json(decorate_modern_result(parse(R"({"_meta":{"k":1}})"), "tools/call", true)).value(),
            R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"vantrel-mem","version":"2.7.0"},"k":1},"resultType":"complete"})");
  EXPECT_THROW(decorate_modern_result(parse(R"({"_meta":1})"), "tools/call", true), std::logic_error);
}

}  // namespace
}  // namespace dz::mcp
