#include "llm/http/http_agent.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace dz::llm {

HttpLimits HttpLimits::for_timeout(uint64_t timeout_secs) {
  const uint64_t t = std::min(timeout_secs, kMaxTimeoutSecs);
  return {t + 60, 15, std::max<uint64_t>(30, t / 2), t, t};
}

// What the concurrent requests of one agent share: TLS sessions (under locks
// libcurl takes through the callbacks below) and the certificate store.
struct HttpAgent::TlsShared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::once_flag store_once;
  X509_STORE* store = nullptr;  // null until loaded, or when loading failed

  TlsShared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~TlsShared() {
    if (share != nullptr) curl_share_cleanup(share);
    X509_STORE_free(store);
  }
  TlsShared(const TlsShared&) = delete;
  TlsShared& operator=(const TlsShared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TlsShared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<TlsShared*>(user)->locks[data].unlock(); }

  // The named CA file, or the bundle and directory libcurl would use.
  void load_store(CURL* h, const std::string& ca_file) {
    const char* file = ca_file.empty() ? nullptr : ca_file.c_str();
    const char* dir = nullptr;
    if (file == nullptr) {
      curl_easy_getinfo(h, CURLINFO_CAINFO, &file);
      curl_easy_getinfo(h, CURLINFO_CAPATH, &dir);
    }
    if (file == nullptr && dir == nullptr) return;
    X509_STORE* s = X509_STORE_new();
    if (s == nullptr) return;
    if (X509_STORE_load_locations(s, file, dir) != 1) {
      X509_STORE_free(s);
      return;  // libcurl loads the roots itself and reports the failure
    }
    // The verification flags libcurl puts on the stores it builds.
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    store = s;
  }

  static CURLcode install_store(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
    return CURLE_OK;
  }
};

HttpAgent::HttpAgent(uint64_t timeout_secs, std::string ca_file)
    : limits_(HttpLimits::for_timeout(timeout_secs)), ca_file_(std::move(ca_file)) {
  // libcurl's global set-up is not thread-safe; do it once, before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  tls_ = std::make_shared<TlsShared>();
}

void HttpAgent::configure_tls(void* curl_handle) const {
  CURL* h = static_cast<CURL*>(curl_handle);
  if (tls_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, tls_->share);
  std::call_once(tls_->store_once, [&] { tls_->load_store(h, ca_file_); });
  if (tls_->store != nullptr && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &TlsShared::install_store) == CURLE_OK) {
    // The shared store replaces the roots libcurl would load per connection.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls_->store);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    return;
  }
  if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace dz::llm
