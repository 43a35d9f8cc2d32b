#include "mem/engine/region_checks.hpp"

#include <fmt/format.h>

#include "mem/embed/whitespace_tokens.hpp"

namespace dz::mem {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Trims Unicode white space from both ends.
std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t ws = whitespace_length_at(text, start);
    if (ws == 0) break;
    start += ws;
  }
  // From the front, remember where the last non-white-space character ends.
  size_t end = start;
  size_t pos = start;
  while (pos < text.size()) {
    size_t ws = whitespace_length_at(text, pos);
    if (ws == 0) {
      ++pos;
      end = pos;
    } else {
      pos += ws;
    }
  }
  return text.substr(start, end - start);
}

}  // namespace

Result<std::string, MemoryError> validate_model_id(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail(MemoryError::invalid_data("model id must not be empty"));
  if (equals_ascii_ci(trimmed, "unknown") || equals_ascii_ci(trimmed, "default"))
    return fail(MemoryError::invalid_data(
        fmt::format("model id '{}' is a placeholder; supply the embedder's stable model id", trimmed)));
  return std::string(trimmed);
}

Result<void, MemoryError> check_repair_mark(const ReembedMark& mark, std::string_view model_id, uint16_t dim,
                                            EmbeddingMetric metric, int64_t region_id) {
  if (mark.phase == ReembedPhase::Vectors) return {};
  if (mark.to_model == model_id && mark.to_dim == dim && mark.to_metric == metric_name(metric)) return {};
  return fail(MemoryError::invalid_data(
      fmt::format("memory region {} has a repair mark that disagrees with its stored provenance", region_id)));
}

MemoryError stopped_during_reembed(std::string_view name, std::string_view to_model) {
  return MemoryError::invalid_data(fmt::format(
      "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name, to_model));
}

Result<uint16_t, MemoryError> check_embedder_dim(uint64_t dim) {
  if (dim > 65535)
    return fail(MemoryError::invalid_data(fmt::format("embedding dimension must be between 1 and {}, got {}", 65535, dim)));
  if (dim == 0) return fail(MemoryError::invalid_data("embedding dimension must be at least 1, got 0"));
  return static_cast<uint16_t>(dim);
}

Result<void, MemoryError> check_stored_region(const RegionRow& row, std::string_view name, uint16_t dim,
                                              EmbeddingMetric metric, std::string_view model_id, bool encrypted) {
  if (row.embedding_dim != dim) return fail(MemoryError::dim_mismatch(std::string(name), row.embedding_dim, dim));
  if (row.embedding_metric != metric)
    return fail(MemoryError::metric_mismatch(std::string(name), std::string(metric_name(row.embedding_metric)),
                                             std::string(metric_name(metric))));
  if (row.model_id != model_id)
    return fail(MemoryError::model_mismatch(std::string(name), row.model_id, std::string(model_id)));
  if (row.encrypted != encrypted)
    return fail(MemoryError::invalid_data(fmt::format("region '{}' exists with encrypted={}, requested encrypted={}",
                                                      name, row.encrypted, encrypted)));
  return {};
}

}  // namespace dz::mem
