// The distance metric of a region's embeddings: one byte, stored by name in
// the region row, carried in the atom table name and in the ANN index
// definition of a plaintext atom table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::mem {

enum class EmbeddingMetric : uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

constexpr std::string_view metric_name(EmbeddingMetric metric) {
  switch (metric) {
    case EmbeddingMetric::Cosine: return "cosine";
    case EmbeddingMetric::L2: return "l2";
    case EmbeddingMetric::Inner: return "inner";
  }
  return "cosine";
}

// Exactly one of the three names, byte for byte.
constexpr std::optional<EmbeddingMetric> metric_from_name(std::string_view name) {
  if (name == "cosine") return EmbeddingMetric::Cosine;
  if (name == "l2") return EmbeddingMetric::L2;
  if (name == "inner") return EmbeddingMetric::Inner;
  return std::nullopt;
}

}  // namespace dz::mem
