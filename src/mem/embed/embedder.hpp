// How the memory engine turns texts into vectors. The engine never embeds
// by itself: the caller supplies an `Embedder` (a bridge to a user's object,
// the mock, the MCP server's embedder), shared by reference and called from
// whichever thread runs the operation, so implementations must be safe to
// share between threads. An embedder only reads the cancel flag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// Failure of an embedding or reranking call.
struct EmbedError {
  enum class Kind : uint8_t { Interrupted, Backend };
  Kind kind = Kind::Interrupted;
  std::string message;  // Backend only

  static EmbedError interrupted() { return {Kind::Interrupted, {}}; }
  static EmbedError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
  bool operator==(const EmbedError&) const = default;
};

// What an engine caller reports for a failed embedding: the embedding error,
// without a message for an interruption (the embedder gave up, whether or
// not the operation's flag was tripped), with the backend's otherwise.
MemoryError memory_error_from_embed(EmbedError error);
// The same for a reranker, whose interruption is the cancelled operation's
// error (the recall stops as a tripped flag stops it).
MemoryError memory_error_from_rerank(EmbedError error);

using Embedding = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  virtual uint64_t dim() const = 0;
  virtual EmbeddingMetric metric() const = 0;
  // Borrowed from the embedder; stable for its lifetime.
  virtual std::string_view model_id() const = 0;

  // One vector per text, in input order. An empty `cancel` is never set.
  virtual Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                                      const CancelFlag& cancel) const = 0;
  // The query form: asymmetric models embed search queries differently from
  // stored passages. Embeds like a passage unless overridden.
  virtual Result<std::vector<Embedding>, EmbedError> embed_queries_with_cancel(
      std::span<const std::string_view> texts, const CancelFlag& cancel) const {
    return embed_with_cancel(texts, cancel);
  }

  // For direct users; the engine always passes its operation's flag.
  Result<std::vector<Embedding>, EmbedError> embed(std::span<const std::string_view> texts) const {
    return embed_with_cancel(texts, CancelFlag());
  }
  Result<std::vector<Embedding>, EmbedError> embed_queries(std::span<const std::string_view> texts) const {
    return embed_queries_with_cancel(texts, CancelFlag());
  }
};

}  // namespace dz::mem
