#include "storage/page/node_checks.hpp"

#include <algorithm>
#include <array>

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

// Whether no two spans share a byte, answered without sorting: each span's
// bytes are marked in a bitmap of the body, and a byte marked twice is an
// overlap. Sorting several hundred spans cost more than decrypting the
// page, and mixed pointers are the usual state of a leaf filled in random
// key order. False also for a span this cannot mark (empty or past the
// body), which the sorted road then judges.
bool spans_disjoint(const std::vector<CellSpan>& spans) {
  std::array<uint64_t, (kPageBodySize + 63) / 64> marked{};
  for (const CellSpan& s : spans) {
    if (s.start >= s.end || s.end > kPageBodySize) return false;
    const uint32_t first = s.start / 64, last = (s.end - 1) / 64;
    const uint64_t low = ~uint64_t{0} << (s.start % 64);
    const uint64_t high = ~uint64_t{0} >> (63 - (s.end - 1) % 64);
    if (first == last) {
      const uint64_t bits = low & high;
      if (marked[first] & bits) return false;
      marked[first] |= bits;
      continue;
    }
    if (marked[first] & low) return false;
    marked[first] |= low;
    for (uint32_t w = first + 1; w < last; ++w) {
      if (marked[w] != 0) return false;
      marked[w] = ~uint64_t{0};
    }
    if (marked[last] & high) return false;
    marked[last] |= high;
  }
  return true;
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
  } else if (!spans_disjoint(spans)) {
    // Only a page with an overlap is sorted, to name its first pair.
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
