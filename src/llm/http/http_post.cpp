#include "llm/http/http_post.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "llm/http/endpoint_policy.hpp"
#include "llm/http/http_agent.hpp"
#include "llm/http/response_text.hpp"

namespace dz::llm {

namespace {

using Clock = std::chrono::steady_clock;

// The header list handed to libcurl; its strings may hold a credential, so
// they are wiped before the list is freed.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  ~CurlHeaderList() {
    for (curl_slist* n = list_; n != nullptr; n = n->next) secure_zero(n->data, std::strlen(n->data));
    curl_slist_free_all(list_);
  }

  bool add(const SecretText& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one exchange has seen so far: phase times for the deadlines and the
// final response's headers and body.
struct Exchange {
  CURL* handle = nullptr;
  HttpLimits limits;
  Clock::time_point start;
  curl_off_t upload_size = 0;

  std::optional<Clock::time_point> sending_since;  // connection ready, request going out
  std::optional<Clock::time_point> sent_at;        // whole request handed over
  std::optional<Clock::time_point> head_at;        // final response head complete
  std::string abort_reason;

  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool body_over_limit = false;

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return std::string_view(v);
    }
    return std::nullopt;
  }
};

bool expired(Clock::time_point since, Clock::time_point now, uint64_t limit_secs) {
  return now - since >= std::chrono::seconds(static_cast<int64_t>(limit_secs));
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ex->sending_since = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this often (at least about once a second) while the transfer
// runs: each phase is checked against its own deadline here, since libcurl's
// single time-out knows no phases and reads 0 as "no limit".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const Clock::time_point now = Clock::now();
  const HttpLimits& l = ex->limits;
  auto stop = [&](std::string reason) {
    ex->abort_reason = std::move(reason);
    return 1;
  };
  if (expired(ex->start, now, l.whole_request))
    return stop("the request did not complete within " + std::to_string(l.whole_request) + " s");
  if (ex->head_at) {
    if (expired(*ex->head_at, now, l.response_body))
      return stop("response body not received within " + std::to_string(l.response_body) + " s");
    return 0;
  }
  if (!ex->sent_at && ex->sending_since && ulnow >= ex->upload_size) ex->sent_at = now;
  if (ex->sent_at) {
    if (expired(*ex->sent_at, now, l.response_head))
      return stop("response head not received within " + std::to_string(l.response_head) + " s");
  } else if (ex->sending_since && expired(*ex->sending_since, now, l.request_head)) {
    return stop("request not sent within " + std::to_string(l.request_head) + " s");
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a new (interim or final) response begins
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 0) {
      ex->head_at = Clock::now();
      if (!ex->sent_at) ex->sent_at = ex->head_at;
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > kMaxResponseBodyBytes) {
    ex->body_over_limit = true;
    return 0;  // libcurl stops the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

std::string failure_text(const Exchange& ex, CURLcode rc, const char* errbuf) {
  if (!ex.abort_reason.empty()) return ex.abort_reason;
  if (ex.body_over_limit) return "response body exceeds " + std::to_string(kMaxResponseBodyBytes) + " bytes";
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

// The header lines for libcurl, checked first: nothing is sent when one is
// invalid, and the error names the header, never its value.
Result<void, LlmClientError> build_header_list(const HttpHeaders& headers, CurlHeaderList& list) {
  bool has_content_type = false;
  for (const HttpHeader& h : headers) {
    if (!is_valid_header_name(h.name)) return fail(LlmClientError::transport("invalid HTTP header name"));
    if (!is_valid_header_value(h.value.view()))
      return fail(LlmClientError::transport("invalid value of HTTP header '" + h.name + "'"));
    if (h.name.size() == 12 && has_prefix_ignoring_case(h.name, "content-type")) has_content_type = true;
    SecretText line(h.name);
    if (h.value.empty()) {
      line.append(";");  // libcurl's form for a header with an empty value
    } else {
      line.append(": ");
      line.append(h.value.view());
    }
    if (!list.add(line)) return fail(LlmClientError::transport("out of memory building the request headers"));
  }
  if (!has_content_type && !list.add(SecretText("content-type: application/json; charset=utf-8")))
    return fail(LlmClientError::transport("out of memory building the request headers"));
  // No "Expect: 100-continue" round trip before the body.
  if (!list.add(SecretText("Expect:"))) return fail(LlmClientError::transport("out of memory building the request headers"));
  return {};
}

LlmClientError error_of_status(const Exchange& ex, long status, bool body_complete, std::string_view credential) {
  std::optional<uint64_t> retry_after;
  if (auto v = ex.header("retry-after")) retry_after = parse_retry_after(*v);
  std::string text = "<no body>";
  if (body_complete) {
    const auto type = ex.header("content-type");
    const bool is_text = type && has_prefix_ignoring_case(*type, "text/");
    if (auto body = error_body_text(ex.body, is_text)) {
      text = cut_to_chars(redact_credential(std::move(*body), credential), kMaxErrorBodyChars);
    }
  }
  return LlmClientError::http(static_cast<uint16_t>(status), std::move(text), retry_after);
}

}  // namespace

Result<json::JsonValue, LlmClientError> http_post_json(const HttpAgent& agent, std::string_view url,
                                                       const HttpHeaders& headers, const json::JsonValue& body,
                                                       std::string_view credential) {
  CurlHeaderList header_list;
  DZ_CHECK(build_header_list(headers, header_list));

  auto rendered = json::render_json(body, json::JsonStyle::Pretty);
  if (!rendered) return fail(LlmClientError::transport("request body: " + rendered.error().display()));
  const std::string payload = std::move(*rendered);

  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail(LlmClientError::transport("cannot create an HTTP handle"));
  CURL* h = handle.get();
  const std::string url_text(url);
  char errbuf[CURL_ERROR_SIZE] = {0};

  Exchange ex;
  ex.handle = h;
  ex.limits = agent.limits();
  ex.upload_size = static_cast<curl_off_t>(payload.size());

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "dadidazod-llm/1");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, ex.upload_size);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // A proxy tunnel's own answer must not pass for the response head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.limits.connect * 1000));
  // A backstop for the whole exchange (never 0, which libcurl reads as none);
  // the finer phases are enforced in the progress callback.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.limits.whole_request * 1000));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  agent.configure_tls(h);
  // Plain http carries a credential only to this machine: straight there,
  // never through a proxy.
  if (is_loopback_http_url(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  ex.start = Clock::now();
  const CURLcode rc = curl_easy_perform(h);

  if (!ex.head_at) {
    return fail(LlmClientError::transport(redact_credential(failure_text(ex, rc, errbuf), credential)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail(error_of_status(ex, status, rc == CURLE_OK, credential));
  if (rc != CURLE_OK) {
    return fail(LlmClientError::backend("malformed response body: " +
                                        redact_credential(failure_text(ex, rc, errbuf), credential)));
  }
  auto doc = json::json_from_str(ex.body);
  if (!doc) return fail(LlmClientError::backend("malformed response body: " + doc.error().display()));
  return std::move(*doc);
}

}  // namespace dz::llm
