// Which URLs a credential may travel to: over TLS anywhere, or in clear only to
// this machine's loopback interface.
#pragma once

#include <string_view>

namespace dz::llm {

// "http://" to 127.0.0.0/8, [::1] or localhost (the scheme in any case).
bool is_loopback_http_url(std::string_view url);

// "https://" to any host, or a loopback "http://" URL.
bool url_safe_for_credentials(std::string_view url);

}  // namespace dz::llm
