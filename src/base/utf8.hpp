// UTF-8 validity and lossy decoding for byte strings from outside the engine
// (files, network bodies, stored records). Well-formed means shortest form,
// no UTF-16 surrogates and nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dz {

// Length of the well-formed sequence starting at s[i], or 0 when it is
// ill-formed; then `bad` is the length of its maximal ill-formed prefix (at
// least 1), which is what one replacement character stands for.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad);

bool utf8_valid(const uint8_t* s, size_t n);
inline bool utf8_valid(std::span<const uint8_t> b) { return utf8_valid(b.data(), b.size()); }
inline bool utf8_valid(std::string_view s) { return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Appends the text with every maximal ill-formed subsequence replaced by
// U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace dz
