#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "mem/embed/reranker.hpp"
#include "mem/embed/whitespace_tokens.hpp"

namespace dz::mem {

Result<std::vector<float>, EmbedError> MockReranker::rerank_with_cancel(std::string_view query,
                                                                       std::span<const std::string_view> passages,
                                                                       const CancelFlag& cancel) const {
  absl::flat_hash_set<std::string_view> query_tokens;
  for_each_whitespace_token(query, [&](std::string_view token) { query_tokens.insert(token); });
  std::vector<float> scores;
  scores.reserve(passages.size());
  for (std::string_view passage : passages) {
    if (cancel.is_cancelled()) return fail(EmbedError::interrupted());
    uint64_t matches = 0;
    for_each_whitespace_token(passage, [&](std::string_view token) { matches += query_tokens.contains(token); });
    scores.push_back(static_cast<float>(matches));
  }
  if (cancel.is_cancelled()) return fail(EmbedError::interrupted());
  return scores;
}

}  // namespace dz::mem
