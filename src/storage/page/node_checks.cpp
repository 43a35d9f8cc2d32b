#include "storage/page/node_checks.hpp"

#include <algorithm>

namespace dz::storage::node_checks {

std::vector<CellSpan>& scratch_spans() {
  thread_local std::vector<CellSpan> spans;
  spans.clear();
  return spans;
}

std::optional<std::string> check_cell_pointers(BodyView b, PointerOrder& order) {
  size_t count = page::cell_count(b);
  size_t array_end = kPageHeaderSize + 2 * count;
  if (count > kMaxCellCount) {
    return "cell pointer array ends at " + std::to_string(array_end) + ", beyond page body " +
           std::to_string(kPageBodySize);
  }
  size_t start = page::cell_area_start(b);
  if (start > kPageBodySize || start < array_end) {
    return "cell area starts at " + std::to_string(start) + ", outside " +
           std::to_string(array_end) + "..=" + std::to_string(kPageBodySize);
  }
  order = PointerOrder{};
  uint16_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    uint16_t off = page::cell_offset(b, i);
    if (off < start || off > kPageBodySize - 1) {
      return "cell " + std::to_string(i) + " offset " + std::to_string(off) +
             " lies outside cell area " + std::to_string(start) + ".." +
             std::to_string(kPageBodySize);
    }
    if (i > 0) {
      if (off <= prev) order.ascending = false;
      if (off >= prev) order.descending = false;
    }
    prev = off;
  }
  return std::nullopt;
}

namespace {

// Overlaps among `n` spans met from `first` in steps of `step`, ascending
// by start.
std::optional<std::string> overlap_in(const CellSpan* first, size_t n, ptrdiff_t step) {
  for (size_t k = 1; k < n; ++k) {
    const CellSpan& a = first[static_cast<ptrdiff_t>(k - 1) * step];
    const CellSpan& c = first[static_cast<ptrdiff_t>(k) * step];
    if (a.end > c.start) {
      return "cells " + std::to_string(a.index) + " and " + std::to_string(c.index) +
             " overlap at byte " + std::to_string(c.start);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_cell_spans(const std::vector<CellSpan>& spans, PointerOrder order,
                                            uint16_t free_field) {
  size_t n = spans.size();
  // Cells taken in ascending order of start (ties in index order). Pointers
  // that strictly ascend or descend need no sorting (cells written one below
  // the other descend): adjacent spans are compared in place.
  if (order.ascending) {
    if (auto problem = overlap_in(spans.data(), n, 1)) return problem;
  } else if (order.descending) {
    if (n > 0) {
      if (auto problem = overlap_in(spans.data() + n - 1, n, -1)) return problem;
    }
  } else {
    thread_local std::vector<CellSpan> sorted;
    sorted.assign(spans.begin(), spans.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CellSpan& a, const CellSpan& c) { return a.start < c.start; });
    if (auto problem = overlap_in(sorted.data(), n, 1)) return problem;
  }

  uint64_t total = 0;
  for (const CellSpan& s : spans) {
    if (__builtin_add_overflow(total, static_cast<uint64_t>(s.end - s.start), &total)) {
      return std::string("free-space cell accounting overflow");
    }
  }
  uint64_t pointers = 2 * static_cast<uint64_t>(n);
  if (pointers > kUsablePageSpace || total > kUsablePageSpace - pointers) {
    return std::string("live cells exceed usable page space");
  }
  uint64_t expected = kUsablePageSpace - pointers - total;
  if (free_field != expected) {
    return "free-space accounting records " + std::to_string(free_field) + " bytes, expected " +
           std::to_string(expected);
  }
  return std::nullopt;
}

}  // namespace dz::storage::node_checks
