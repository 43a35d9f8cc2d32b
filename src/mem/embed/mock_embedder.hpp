// The deterministic hashed bag-of-words embedder of tests and demos: each
// white-space token adds 1.0 at the bucket FNV-1a(token) mod dim. The vector
// is the raw count (not normalised), so the same text gives the same vector
// everywhere. Holds no mutable state.
#pragma once

#include "mem/embed/embedder.hpp"

namespace dz::mem {

class MockEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kModelId = "mock-fnv1a-bow-v1";

  MockEmbedder(uint64_t dim, EmbeddingMetric metric) : dim_(dim), metric_(metric) {}

  uint64_t dim() const override { return dim_; }
  EmbeddingMetric metric() const override { return metric_; }
  std::string_view model_id() const override { return kModelId; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override;

 private:
  uint64_t dim_;
  EmbeddingMetric metric_;
};

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a_64(std::string_view bytes);

}  // namespace dz::mem
