#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "json/json_reader.hpp"
#include "llm/http/http_agent.hpp"
#include "llm/http/http_post.hpp"
#include "llm/http/response_text.hpp"
#include "llm/stub.hpp"

namespace dz::llm {
namespace {

using json::JsonValue;
using testing::StubServer;

TEST(RetryAfter, WholeSecondsOnly) {
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"30", 30},         {"+30", 30},          {" 30 ", 30},       {"\t30", 30},
      {"0", 0},           {"30.5", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"3 0", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"18446744073709551616", std::nullopt},   {"30\x01", std::nullopt}, {"30\xC3\xA9", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) EXPECT_EQ(parse_retry_after(value), seconds) << value;
}

TEST(ErrorBodyText, Utf8HandlingDependsOnTheContentType) {
  EXPECT_EQ(error_body_text("ok \xC3\xA9", false), "ok \xC3\xA9");
  EXPECT_EQ(error_body_text("a\xFF" "b", false), std::nullopt);
  EXPECT_EQ(error_body_text("a\xFF" "b", true), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement; the byte that broke it is read anew.
  EXPECT_EQ(error_body_text("\xE2\x82" "x\xF0\x9F\x98", true), "\xEF\xBF\xBD" "x\xEF\xBF\xBD");
  EXPECT_EQ(error_body_text("\xED\xA0\x80", true), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate

  std::string e500, e501;
  for (int i = 0; i < 500; ++i) e500 += "\xC3\xA9";
  e501 = e500 + "x";
  EXPECT_EQ(cut_to_chars(e500, 500), e500);
  EXPECT_EQ(cut_to_chars(e501, 500), e500 + "...");
  EXPECT_EQ(redact_credential("a sk-12345678 b sk-12345678", "sk-12345678"), "a <redacted> b <redacted>");
  EXPECT_EQ(redact_credential("short k", "k"), "short k");
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_ = &testing::shared_stubs();
    if (auto why = testing::missing_stub_tools(true)) GTEST_SKIP() << *why;
    ASSERT_NE(stubs_->tls, nullptr) << "the TLS stub server did not start";
    tls_ = stubs_->tls;
  }

  // Posts {"q":1} to a new case answering `plan`.
  Result<JsonValue, LlmClientError> post(const std::string& plan, uint64_t timeout = 30, HttpHeaders headers = {},
                                         std::string_view credential = {}) {
    name_ = StubServer::fresh_case("t");
    tls_->set_case(name_, plan);
    HttpAgent agent(timeout, stubs_->cert->cert_file);
    JsonValue body = json::json_from_str(R"({"q":1})").value();
    return http_post_json(agent, tls_->origin() + "/" + name_ + "/x", headers, body, credential);
  }

  LlmClientError post_error(const std::string& plan) {
    auto r = post(plan);
    EXPECT_FALSE(r.has_value());
    return r ? LlmClientError{} : r.error();
  }

  testing::SharedStubs* stubs_ = nullptr;
  StubServer* tls_ = nullptr;
  std::string name_;
};

TEST_F(Transport, SuccessParsesTheAnswerAndSendsPrettyJson) {
  auto r = post(R"({"status": 201, "body": "{\"a\": 1.50}\n"})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->as_object().find("a")->number_text(), "1.50");
  auto log = tls_->requests(name_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].as_object().find("method")->as_string(), "POST");
  EXPECT_EQ(testing::logged_body(log[0]), "{\n  \"q\": 1\n}");
  EXPECT_EQ(testing::logged_header(log[0], "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(testing::logged_header(log[0], "expect"), std::nullopt);
}

TEST_F(Transport, MalformedSuccessBodies) {
  EXPECT_EQ(post_error(R"({"body": "{\"a\":1}x"})").display(),
            "llm backend error: malformed response body: trailing characters at line 1 column 8");
  EXPECT_EQ(post_error(R"({"body": ""})").display(),
            "llm backend error: malformed response body: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(post_error(R"({"status": 204})").display(),
            "llm backend error: malformed response body: EOF while parsing a value at line 1 column 0");
  const LlmClientError big = post_error(R"({"body_fill": ["a", 10485761]})");
  EXPECT_EQ(big.kind, LlmClientError::Kind::Backend);
  EXPECT_TRUE(big.text.starts_with("malformed response body: response body exceeds 10485760 bytes")) << big.text;
  // Exactly at the limit is still read.
  auto at_limit = post(R"({"body_prefix": "\"", "body_fill": ["a", 10485758], "body_suffix": "\""})");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  EXPECT_EQ(at_limit->as_string().size(), 10485758u);
}

TEST_F(Transport, ErrorStatusesCarryBodyAndRetryHint) {
  LlmClientError e = post_error(R"({"status": 429, "headers": [["Retry-After", "+30"]], "body": "slow"})");
  EXPECT_EQ(e, LlmClientError::http(429, "slow", 30));
  e = post_error(R"({"status": 503, "headers": [["retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"],)"
                 R"(["Retry-After", "5"]], "body": ""})");
  EXPECT_EQ(e, LlmClientError::http(503, "", std::nullopt));

  e = post_error(R"({"status": 500, "content_type": "text/plain", "body_fill": ["é", 600]})");
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\xC3\xA9";
  EXPECT_EQ(e.text, five_hundred + "...");
  EXPECT_EQ(e.text.size(), 1003u);
  EXPECT_EQ(post_error(R"({"status": 500, "body_fill": ["é", 500]})").text, five_hundred);

  EXPECT_EQ(post_error(R"({"status": 400, "body_hex": "7b2261223a22ff227d"})").text, "<no body>");
  EXPECT_EQ(post_error(R"({"status": 400, "content_type": "text/plain; charset=utf-8", "body_hex": "61ff62"})").text,
            "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(post_error(R"({"status": 502, "body_fill": ["a", 10485761]})").text, "<no body>");
  EXPECT_EQ(post_error(R"({"status": 404, "body": "gone"})").display(), "llm http 404: gone");
}

TEST_F(Transport, InvalidHeadersAreRefusedBeforeSending) {
  HttpHeaders bad_value;
  bad_value.push_back({"authorization", SecretText("Bearer sk-abc\ninjected: 1")});
  auto r = post(R"({"body": "{}"})", 30, std::move(bad_value));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "llm transport error: invalid value of HTTP header 'authorization'");
  EXPECT_TRUE(tls_->requests(name_).empty());

  HttpHeaders bad_name;
  bad_name.push_back({"x key", SecretText("v")});
  r = post(R"({"body": "{}"})", 30, std::move(bad_name));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LlmClientError::Kind::Transport);
  EXPECT_TRUE(tls_->requests(name_).empty());

  // An empty value is a valid header and is sent as such.
  HttpHeaders empty;
  empty.push_back({"x-api-key", SecretText("")});
  empty.push_back({"content-type", SecretText("application/json")});
  r = post(R"({"body": "{}"})", 30, std::move(empty));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(testing::logged_header(tls_->requests(name_)[0], "x-api-key"), "");
  EXPECT_EQ(testing::logged_header(tls_->requests(name_)[0], "content-type"), "application/json");
}

TEST_F(Transport, UntrustedCertificateIsATransportError) {
  testing::TempDir dir;
  auto other = testing::make_certificate(dir.path(), "other");
  ASSERT_TRUE(other.has_value());
  StubServer impostor(other);
  ASSERT_TRUE(impostor.ok());
  const std::string name = StubServer::fresh_case("impostor");
  impostor.set_case(name, R"({"body": "{}"})");
  HttpAgent agent(30, stubs_->cert->cert_file);
  auto r = http_post_json(agent, impostor.origin() + "/" + name, {}, JsonValue::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LlmClientError::Kind::Transport) << r.error().display();
  EXPECT_TRUE(impostor.requests(name).empty());

  // Trust roots that cannot be read fail each request, rather than trusting nothing or everything.
  HttpAgent unreadable(30, dir.path() + "/missing.pem");
  for (int i = 0; i < 2; ++i) {
    r = http_post_json(unreadable, tls_->origin() + "/" + name, {}, JsonValue::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LlmClientError::Kind::Transport) << r.error().display();
  }
}

TEST_F(Transport, ResponseHeadDeadline) {
  auto r = post(R"({"delay_head": 3, "body": "{}"})", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "llm transport error: response head not received within 1 s");
  // A zero limit expires at once instead of meaning "no limit".
  r = post(R"({"delay_head": 1, "body": "{}"})", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LlmClientError::Kind::Transport);
}

TEST_F(Transport, ResponseBodyDeadline) {
  auto r = post(R"({"delay_body": 3, "body": "{}"})", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "llm backend error: malformed response body: response body not received within 1 s");
  r = post(R"({"status": 500, "delay_body": 3, "body": "late"})", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LlmClientError::http(500, "<no body>", std::nullopt));
}

TEST_F(Transport, RedirectsAreNotFollowed) {
  StubServer second;
  ASSERT_TRUE(second.ok());
  const std::string target = StubServer::fresh_case("target");
  second.set_case(target, R"({"body": "{}"})");
  LlmClientError e = post_error(R"({"status": 307, "headers": [["Location", ")" + second.origin() + "/" + target +
                                R"("]], "body": "moved"})");
  EXPECT_EQ(e.display(), "llm http 307: moved");
  EXPECT_TRUE(second.requests(target).empty());
}

TEST_F(Transport, CredentialsAreRedactedFromErrorTexts) {
  const std::string key = "sk-live-0123456789abcdef";
  HttpHeaders headers;
  headers.push_back({"authorization", SecretText("Bearer " + key)});
  auto r = post(R"x({"status": 401, "body": "bad header: Bearer )x" + key + " (key " + key + R"x()"})x", 30,
                std::move(headers), key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "llm http 401: bad header: Bearer <redacted> (key <redacted>)");

  // libcurl names the scheme it refuses: a description that would echo the key.
  HttpAgent agent(30);
  auto t = http_post_json(agent, key + "://127.0.0.1/", {}, JsonValue::object(), key);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, LlmClientError::Kind::Transport);
  EXPECT_EQ(t.error().text.find(key), std::string::npos) << t.error().text;
  EXPECT_NE(t.error().text.find("<redacted>"), std::string::npos) << t.error().text;
}

TEST_F(Transport, ConcurrentCallsEachOpenTheirOwnConnection) {
  const std::string name = StubServer::fresh_case("many");
  tls_->set_case(name, R"({"body": "{\"ok\": true}"})");
  HttpAgent agent(30, stubs_->cert->cert_file);
  const JsonValue body = JsonValue::object();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (http_post_json(agent, tls_->origin() + "/" + name, {}, body)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 320);
  std::set<uint64_t> connections;
  for (const JsonValue& req : tls_->requests(name)) {
    connections.insert(std::stoull(req.as_object().find("conn")->number_text()));
  }
  EXPECT_EQ(connections.size(), 320u);
}

}  // namespace
}  // namespace dz::llm
