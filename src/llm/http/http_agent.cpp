#include "llm/http/http_agent.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace dz::llm {

HttpLimits HttpLimits::for_timeout(uint64_t timeout_secs) {
  const uint64_t t = std::min(timeout_secs, kMaxTimeoutSecs);
  return {t + 60, 15, std::max<uint64_t>(30, t / 2), t, t};
}

HttpAgent::HttpAgent(uint64_t timeout_secs, std::string ca_file)
    : limits_(HttpLimits::for_timeout(timeout_secs)), ca_file_(std::move(ca_file)) {
  // libcurl's global set-up is not thread-safe; do it once, before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace dz::llm
