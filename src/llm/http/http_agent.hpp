// The per-client HTTPS handle: the time limits derived from the request
// time-out and the trust roots. Each request gets a connection of its own, so
// one agent serves any number of concurrent requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dz::llm {

// Larger time-outs are cut to this so that every deadline stays representable.
inline constexpr uint64_t kMaxTimeoutSecs = 1'000'000'000;

// Each in seconds.
struct HttpLimits {
  uint64_t whole_request = 0;  // start to the end of the response body: T + 60
  uint64_t connect = 0;        // 15
  uint64_t request_head = 0;   // the larger of 30 and T / 2
  uint64_t response_head = 0;  // T
  uint64_t response_body = 0;  // T

  static HttpLimits for_timeout(uint64_t timeout_secs);
  bool operator==(const HttpLimits&) const = default;
};

class HttpAgent {
 public:
  // An empty CA file trusts the system's certificate bundle; a named one
  // trusts that file alone.
  explicit HttpAgent(uint64_t timeout_secs, std::string ca_file = {});

  const HttpLimits& limits() const { return limits_; }
  const std::string& ca_file() const { return ca_file_; }
  // Sets up TLS on a libcurl easy handle (a CURL*) for one request: the
  // agent's trust roots, loaded once and shared by all its connections (a
  // bundle costs milliseconds to parse, too much to repeat per connection),
  // and its TLS session cache, so each new connection can resume a session.
  void configure_tls(void* curl_handle) const;

 private:
  struct TlsShared;
  HttpLimits limits_;
  std::string ca_file_;
  std::shared_ptr<TlsShared> tls_;
};

}  // namespace dz::llm
