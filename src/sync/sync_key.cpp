#include "sync/sync_key.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/os_random.hpp"

namespace dz::sync {

namespace {

int symbol_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The checks run before OpenSSL sees the text: its decoder skips
// whitespace, tolerates some padding mistakes and ignores trailing bits,
// none of which may pass here.
Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t symbols = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      // Padding ends the text: a symbol after it makes the "=" misplaced.
      bool misplaced = false;
      for (size_t j = i + 1; j < n && !misplaced; ++j) misplaced = s[j] != '=';
      if (misplaced) return fail(fmt::format("Invalid symbol {}, offset {}.", s[i], i));
      break;
    }
    if (symbol_value(s[i]) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", s[i], i));
    ++symbols;
  }
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", symbols));
  const size_t padding = n - symbols;
  if (n % 4 != 0 || padding != (4 - symbols % 4) % 4) return fail(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    const size_t last = symbols - 1;
    const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if ((symbol_value(s[last]) & unused_mask) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", s[last], last));
  }
  std::vector<uint8_t> out(n / 4 * 3);
  if (n == 0) return out;
  const int written = EVP_DecodeBlock(out.data(), s, static_cast<int>(n));
  if (written < 0 || static_cast<size_t>(written) != out.size()) {
    secure_zero(out.data(), out.size());
    return fail(std::string("Invalid padding"));
  }
  out.resize(out.size() - padding);
  return out;
}

std::string base64_encode(const uint8_t* data, size_t len) {
  std::string out((len + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(written));
  return out;
}

Result<SyncKey, std::string> decode_sync_key(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) return fail("invalid sync key: " + decoded.error());
  std::vector<uint8_t>& bytes = *decoded;
  if (bytes.size() != 32) {
    const size_t got = bytes.size();
    secure_zero(bytes.data(), bytes.size());
    return fail(fmt::format("invalid sync key: expected 32 bytes, got {}", got));
  }
  SyncKey key(std::span<const uint8_t, 32>(bytes.data(), 32));
  secure_zero(bytes.data(), bytes.size());
  return key;
}

Result<std::string, std::string> generate_sync_key_text() {
  SyncKey key;
  if (!os_random_bytes(key.data(), 32)) return fail(std::string("the system random source failed"));
  return base64_encode(key.data(), 32);
}

}  // namespace dz::sync
