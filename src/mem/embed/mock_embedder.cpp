#include "mem/embed/mock_embedder.hpp"

#include "mem/embed/whitespace_tokens.hpp"

namespace dz::mem {

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

Result<std::vector<Embedding>, EmbedError> MockEmbedder::embed_with_cancel(std::span<const std::string_view> texts,
                                                                          const CancelFlag& cancel) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    if (cancel.is_cancelled()) return fail(EmbedError::interrupted());
    Embedding v(dim_, 0.0f);
    if (dim_ != 0) for_each_whitespace_token(text, [&](std::string_view token) { v[fnv1a_64(token) % dim_] += 1.0f; });
    out.push_back(std::move(v));
  }
  if (cancel.is_cancelled()) return fail(EmbedError::interrupted());
  return out;
}

}  // namespace dz::mem
