// One JSON POST: the single network operation of the provider clients. One
// attempt, never retried; every failure classified as an LlmClientError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "llm/lib/client.hpp"
#include "llm/lib/secret_text.hpp"

namespace dz::llm {

class HttpAgent;

// Values may carry credentials, so they are wiped when released.
struct HttpHeader {
  std::string name;
  SecretText value;
};
using HttpHeaders = std::vector<HttpHeader>;

// Answer bodies (and error bodies) larger than this are refused unread.
inline constexpr size_t kMaxResponseBodyBytes = 10 * 1024 * 1024;
// Characters of an error body kept in the error.
inline constexpr size_t kMaxErrorBodyChars = 500;

// Posts the body, written with two-space indentation, and returns the answer
// of a 2xx status parsed as one JSON document. Redirects are not followed: a
// 3xx is an Http error like any other status outside 200 to 299. Every
// occurrence of `credential` in an error text is replaced by "<redacted>".
Result<json::JsonValue, LlmClientError> http_post_json(const HttpAgent& agent, std::string_view url,
                                                       const HttpHeaders& headers, const json::JsonValue& body,
                                                       std::string_view credential = {});

}  // namespace dz::llm
