// Reading the parts of an HTTP error answer that reach the caller: the retry
// hint and a bounded, credential-free copy of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dz::llm {

// A Retry-After value in whole seconds: visible ASCII and tabs only, then,
// white space stripped, an unsigned decimal with an optional "+". Dates,
// fractions and negative numbers give nothing.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// The body as text: for a "text/" content type invalid UTF-8 becomes U+FFFD;
// otherwise a body that is not UTF-8 is unreadable (nothing).
std::optional<std::string> error_body_text(std::string_view bytes, bool is_text_type);

// The text cut after `max_chars` Unicode scalar values with "..." appended,
// or whole when it is no longer. The text must be valid UTF-8.
std::string cut_to_chars(std::string text, size_t max_chars);

// Every occurrence of the credential replaced by "<redacted>". Credentials
// shorter than 8 bytes are left alone: they would match ordinary text.
std::string redact_credential(std::string text, std::string_view credential);

// An HTTP token: one or more of the characters a header name may hold.
bool is_valid_header_name(std::string_view name);
// No control character but the tab (bytes below 0x20 except 0x09, and 0x7F).
bool is_valid_header_value(std::string_view value);

// The first bytes of the text, compared without regard to ASCII case.
bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace dz::llm
