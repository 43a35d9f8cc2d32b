#include "llm/http/response_text.hpp"

#include "base/utf8.hpp"
#include "json/utf8.hpp"
#include "llm/lib/decimal.hpp"

namespace dz::llm {

namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


}  // namespace

bool has_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && is_http_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_http_space(value.back())) value.remove_suffix(1);
  return parse_plus_u64(value);
}

std::optional<std::string> error_body_text(std::string_view bytes, bool is_text_type) {
  if (!json::utf8_error_offset(bytes)) return std::string(bytes);
  if (!is_text_type) return std::nullopt;
  return utf8_lossy(bytes);
}

std::string cut_to_chars(std::string text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) {
      text.resize(i);
      text += "...";
      return text;
    }
    ++chars;
  }
  return text;
}

std::string redact_credential(std::string text, std::string_view credential) {
  if (credential.size() < 8) return text;
  static constexpr std::string_view kMark = "<redacted>";
  size_t pos = 0;
  while ((pos = text.find(credential, pos)) != std::string::npos) {
    text.replace(pos, credential.size(), kMark);
    pos += kMark.size();
  }
  return text;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    kSymbols.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace dz::llm
