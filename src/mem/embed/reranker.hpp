// How recall reorders its best candidates by a second model. The engine
// holds at most one `Reranker` with a strategy saying how its scores are
// used; like embedders, rerankers are shared between threads and engines and
// only read the cancel flag.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/embed/embedder.hpp"

namespace dz::mem {

class Reranker {
 public:
  virtual ~Reranker() = default;

  // Borrowed from the reranker; stable for its lifetime.
  virtual std::string_view model_id() const = 0;
  // One score per passage, in passage order; higher is more relevant. An
  // empty `cancel` is never set.
  virtual Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                                   std::span<const std::string_view> passages,
                                                                   const CancelFlag& cancel) const = 0;

  // For direct users; the engine always passes its operation's flag.
  Result<std::vector<float>, EmbedError> rerank(std::string_view query,
                                                std::span<const std::string_view> passages) const {
    return rerank_with_cancel(query, passages, CancelFlag());
  }
};

// The reranker's scores either become the relevance (`Replace`) or are
// fused with the fused-score ranking by reciprocal ranks (`Rrf`, with its
// constant).
struct RerankStrategy {
  enum class Kind : uint8_t { Replace, Rrf };
  Kind kind = Kind::Rrf;
  float rrf_k = 60.0f;  // Rrf only

  static RerankStrategy replace() { return {Kind::Replace, 0.0f}; }
  static RerankStrategy rrf(float k) { return {Kind::Rrf, k}; }
  bool operator==(const RerankStrategy&) const = default;
};

// The deterministic token-overlap reranker of tests and demos: a passage
// scores the number of its white-space tokens (repeats counted) that equal,
// byte for byte, some token of the query.
class MockReranker final : public Reranker {
 public:
  static constexpr std::string_view kModelId = "mock-reranker";

  std::string_view model_id() const override { return kModelId; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                           std::span<const std::string_view> passages,
                                                           const CancelFlag& cancel) const override;
};

}  // namespace dz::mem
