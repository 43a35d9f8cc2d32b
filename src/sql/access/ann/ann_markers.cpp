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

namespace {

// Merges two neighbouring steps into one holding the later generation and the
// lower row. That misjudges only an index built between the two generations
// whose largest row lies between the two rows, so the pair with the closest
// rows is merged (the later pair on a tie): an index built before a run of
// appends above it then keeps its answer however long the run.
void merge_closest_steps(std::vector<std::pair<uint64_t, int64_t>>& steps) {
  size_t closest = 0;
  uint64_t closest_gap = UINT64_MAX;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const uint64_t gap = static_cast<uint64_t>(steps[i + 1].second) - static_cast<uint64_t>(steps[i].second);
    if (gap <= closest_gap) {
      closest_gap = gap;
      closest = i;
    }
  }
  steps[closest + 1].second = steps[closest].second;
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(closest));
}

// Adds the folded-out append (generation, min_row) to the steps: it hides the
// steps at or before its generation whose rows are not lower, and is itself
// hidden by a step at or after its generation with a row not higher.
void fold_step(std::vector<std::pair<uint64_t, int64_t>>& steps, uint64_t generation, int64_t min_row) {
  auto at = std::lower_bound(steps.begin(), steps.end(), generation,
                             [](const auto& step, uint64_t g) { return step.first < g; });
  if (at != steps.end() && at->second <= min_row) return;
  auto first_hidden = at;
  while (first_hidden != steps.begin() && std::prev(first_hidden)->second >= min_row) --first_hidden;
  if (at != steps.end() && at->first == generation) ++at;
  at = steps.erase(first_hidden, at);
  steps.insert(at, {generation, min_row});
  if (steps.size() > kAnnAppendHistoryEntries) merge_closest_steps(steps);
}

}  // namespace

bool ann_history_absorbable(const AnnAppendHistory& h, uint64_t build, int64_t row_bound) {
  const auto after_build = std::upper_bound(h.folded.begin(), h.folded.end(), build,
                                            [](uint64_t g, const auto& step) { return g < step.first; });
  if (after_build != h.folded.end() && (row_bound < 0 || after_build->second <= row_bound)) return false;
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
    fold_step(h.folded, g0, m0);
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
