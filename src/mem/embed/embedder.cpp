#include "mem/embed/embedder.hpp"

namespace dz::mem {

MemoryError memory_error_from_embed(EmbedError error) {
  if (error.kind == EmbedError::Kind::Interrupted) return MemoryError::embedding(std::nullopt);
  return MemoryError::embedding(std::move(error.message));
}

MemoryError memory_error_from_rerank(EmbedError error) {
  if (error.kind == EmbedError::Kind::Interrupted) return MemoryError::interrupted();
  return MemoryError::embedding(std::move(error.message));
}

}  // namespace dz::mem
