#include "llm/http/endpoint_policy.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <string>

namespace dz::llm {

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

// The host as libcurl's URL parser reads it (brackets kept for IPv6), or
// empty when the URL does not parse.
std::string url_host(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return {};
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "[::1]" || equals_ascii_ci(host, "localhost")) return true;
  in_addr addr{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_http_url(std::string_view url) {
  return starts_with_ascii_ci(url, "http://") && is_loopback_host(url_host(url));
}

bool url_safe_for_credentials(std::string_view url) {
  if (starts_with_ascii_ci(url, "https://")) return !url_host(url).empty();
  return is_loopback_http_url(url);
}

}  // namespace dz::llm
