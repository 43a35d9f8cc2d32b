#include "sql/access/ann/ann_markers.hpp"

#include <algorithm>

#include "sql/schema/names.hpp"

namespace dz::sql {

std::string ann_meta_key_pending(std::string_view table) { return "ann_pending:" + fold_name(table); }
std::string ann_meta_key_failed_commit(std::string_view table) { return "ann_failed_commit:" + fold_name(table); }
std::string ann_meta_key_append_history(std::string_view table) {
  return "ann_append_history:" + fold_name(table);
}
std::string ann_meta_key_dml_gen(std::string_view table) { return "ann_dml_gen:" + fold_name(table); }
std::string ann_meta_key_column_gen(std::string_view table) { return "ann_column_gen:" + fold_name(table); }
std::string ann_cache_prefix(std::string_view table) { return "ann:" + fold_name(table) + ":"; }

bool ann_history_absorbable(const AnnAppendHistory& h, uint64_t build, int64_t row_bound) {
  const bool folded_ok =
      build >= h.trimmed_max_generation || (h.trimmed && row_bound >= 0 && h.trimmed_min_row > row_bound);
  if (!folded_ok) return false;
  for (const auto& [generation, min_row] : h.entries) {
    if (generation > build && (row_bound < 0 || min_row <= row_bound)) return false;
  }
  return true;
}

void ann_history_add(AnnAppendHistory& h, uint64_t generation, int64_t min_row) {
  auto it = std::find_if(h.entries.begin(), h.entries.end(), [&](const auto& e) { return e.first >= generation; });
  if (it != h.entries.end() && it->first == generation) {
    it->second = std::min(it->second, min_row);
  } else {
    h.entries.insert(it, {generation, min_row});
  }
  while (h.entries.size() > kAnnAppendHistoryEntries) {
    const auto [g0, m0] = h.entries.front();
    h.entries.pop_front();
    h.trimmed_max_generation = std::max(h.trimmed_max_generation, g0);
    h.trimmed_min_row = h.trimmed ? std::min(h.trimmed_min_row, m0) : m0;
    h.trimmed = true;
  }
}

bool ann_columns_unchanged(const AnnColumnGenerations& changes, uint64_t build, std::span<const uint16_t> columns) {
  for (const uint16_t c : columns) {
    if (c < changes.by_column.size() && changes.by_column[c] > build) return false;
  }
  return true;
}

void ann_columns_add(AnnColumnGenerations& changes, uint64_t generation, std::span<const uint16_t> columns) {
  for (const uint16_t c : columns) {
    if (c >= changes.by_column.size()) changes.by_column.resize(size_t{c} + 1, 0);
    changes.by_column[c] = std::max(changes.by_column[c], generation);
  }
}

}  // namespace dz::sql
