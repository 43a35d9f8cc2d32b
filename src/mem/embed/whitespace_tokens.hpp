// Splitting texts into tokens at Unicode White_Space, as the mock embedder
// and reranker do: runs of white space separate tokens, no token is empty,
// and a token is its exact bytes (no case folding, punctuation kept).
#pragma once

#include <string_view>

namespace dz::mem {

// Calls `visit(token)` for each token of `text` in order. Bytes that are not
// valid UTF-8 are never white space and stay inside their token.
template <class Visit>
void for_each_whitespace_token(std::string_view text, Visit&& visit);

// The byte length of the white-space character starting at `pos`, or 0.
size_t whitespace_length_at(std::string_view text, size_t pos);

template <class Visit>
void for_each_whitespace_token(std::string_view text, Visit&& visit) {
  size_t start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII, most of any text, is answered here without the call.
    const auto b = static_cast<unsigned char>(text[pos]);
    const size_t ws = b < 0x80 ? (b == 0x20 || (b >= 0x09 && b <= 0x0D)) : whitespace_length_at(text, pos);
    if (ws == 0) {
      ++pos;
      continue;
    }
    if (pos > start) visit(text.substr(start, pos - start));
    pos += ws;
    start = pos;
  }
  if (pos > start) visit(text.substr(start, pos - start));
}

}  // namespace dz::mem
