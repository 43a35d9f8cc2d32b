#include "storage/page/leaf_checks.hpp"

#include <algorithm>
#include <array>

#include "storage/page/node_checks.hpp"

namespace dz::storage {

using node_checks::CellSpan;
using node_checks::PointerOrder;

namespace {
std::string n(uint64_t v) { return std::to_string(v); }
}  // namespace

std::optional<std::string> check_leaf(BodyView b, std::vector<LeafCell>* out) {
  uint16_t type = page::page_type(b);
  if (type != static_cast<uint16_t>(PageType::Leaf)) {
    return "checked leaf decode received page type " + n(type);
  }
  PointerOrder order;
  if (auto problem = node_checks::check_cell_pointers(b, order)) return problem;

  size_t count = page::cell_count(b);
  std::vector<CellSpan>& spans = node_checks::scratch_spans();
  std::optional<std::pair<size_t, size_t>> order_problem;
  std::optional<std::string> overflow_problem;
  std::span<const uint8_t> prev_key;
  if (out) out->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t off = page::cell_offset(b, i);
    if (off > kPageBodySize - 6) {
      return "leaf cell " + n(i) + " header ends at " + n(off + 6) + ", beyond page body " +
             n(kPageBodySize);
    }
    uint64_t key_len = load_u16(&b[off]);
    uint64_t value_len = load_u32(&b[off + 2]);
    uint64_t key_end = off + 6 + key_len;
    if (key_end > kPageBodySize - 1) {
      return "leaf cell " + n(i) + " key ends at " + n(key_end) + ", leaving no value type byte";
    }
    uint64_t value_end = key_end + 1 + value_len;
    if (value_end > kPageBodySize) {
      return "leaf cell " + n(i) + " value ends at " + n(value_end) + ", beyond page body " +
             n(kPageBodySize);
    }
    uint8_t kind = b[key_end];
    if (kind > 2) return "leaf cell " + n(i) + " has invalid value type " + n(kind);
    spans.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(off),
                     static_cast<uint32_t>(value_end)});
    std::span<const uint8_t> key(&b[off + 6], key_len);
    if (i > 0 && !order_problem && page::compare_keys(prev_key, key) >= 0) {
      order_problem = std::make_pair(i - 1, i);
    }
    prev_key = key;
    std::span<const uint8_t> value(&b[key_end + 1], value_len);
    if (kind == static_cast<uint8_t>(ValueKind::Overflow) && !overflow_problem) {
      if (value_len != kOverflowRefSize) {
        overflow_problem = "leaf cell " + n(i) + " overflow reference has " + n(value_len) +
                           " bytes instead of 8";
      } else {
        uint32_t first = load_u32(value.data());
        uint32_t total = load_u32(value.data() + 4);
        if (first == 0 || first == kNoPage) {
          overflow_problem =
              "leaf cell " + n(i) + " overflow reference has invalid first page " + n(first);
        } else if (total > kMaxValueSize) {
          overflow_problem = "leaf cell " + n(i) + " overflow length " + n(total) + " exceeds " +
                             n(kMaxValueSize);
        }
      }
    }
    if (out) out->push_back({key, static_cast<ValueKind>(kind), value});
  }
  if (auto problem = node_checks::check_cell_spans(spans, order, page::free_bytes(b))) {
    return problem;
  }
  if (order_problem) {
    return "leaf keys " + n(order_problem->first) + " and " + n(order_problem->second) +
           " are not strictly ordered";
  }
  return overflow_problem;
}

namespace {

// Whether any child occurs twice. Sorting a branch's several hundred
// children cost as much as authenticating the page, so a set stamped per
// call (never cleared between pages) answers first; only a page that does
// repeat a child is sorted, to name the lowest repeated one.
bool has_duplicate(const std::vector<PageId>& children) {
  constexpr size_t kSlots = 4096;
  constexpr int kSlotBits = 12;
  // More children than a quarter of the slots cannot fit a valid branch.
  if (children.size() > kSlots / 4) return true;
  thread_local std::array<uint64_t, kSlots> slots{};  // (stamp << 32) | child
  thread_local uint32_t stamp = 0;
  if (++stamp == 0) {
    slots.fill(0);
    stamp = 1;
  }
  for (PageId child : children) {
    size_t i = static_cast<uint32_t>(child * 0x9E3779B1u) >> (32 - kSlotBits);
    for (;; i = (i + 1) & (kSlots - 1)) {
      uint64_t slot = slots[i];
      if (static_cast<uint32_t>(slot >> 32) != stamp) {
        slots[i] = (uint64_t{stamp} << 32) | child;
        break;
      }
      if (static_cast<uint32_t>(slot) == child) return true;
    }
  }
  return false;
}

// The first value occurring twice among the children, sorted ascending.
std::optional<PageId> first_duplicate(std::vector<PageId>& children) {
  std::sort(children.begin(), children.end());
  for (size_t k = 1; k < children.size(); ++k) {
    if (children[k] == children[k - 1]) return children[k];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_branch(BodyView b, std::vector<BranchCell>* out) {
  uint16_t type = page::page_type(b);
  if (type != static_cast<uint16_t>(PageType::Branch)) {
    return "checked branch decode received page type " + n(type);
  }
  PointerOrder order;
  if (auto problem = node_checks::check_cell_pointers(b, order)) return problem;

  size_t count = page::cell_count(b);
  std::vector<CellSpan>& spans = node_checks::scratch_spans();
  thread_local std::vector<PageId> children;
  children.clear();
  std::optional<std::pair<size_t, size_t>> order_problem;
  std::span<const uint8_t> prev_key;
  if (out) out->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t off = page::cell_offset(b, i);
    if (off > kPageBodySize - 6) {
      return "branch cell " + n(i) + " header ends at " + n(off + 6) + ", beyond page body " +
             n(kPageBodySize);
    }
    uint64_t key_len = load_u16(&b[off + 4]);
    uint64_t end = off + 6 + key_len;
    if (end > kPageBodySize) {
      return "branch cell " + n(i) + " key ends at " + n(end) + ", beyond page body " +
             n(kPageBodySize);
    }
    spans.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(off),
                     static_cast<uint32_t>(end)});
    PageId child = load_u32(&b[off]);
    children.push_back(child);
    std::span<const uint8_t> key(&b[off + 6], key_len);
    if (i > 0 && !order_problem && page::compare_keys(prev_key, key) >= 0) {
      order_problem = std::make_pair(i - 1, i);
    }
    prev_key = key;
    if (out) out->push_back({child, key});
  }
  if (auto problem = node_checks::check_cell_spans(spans, order, page::free_bytes(b))) {
    return problem;
  }
  if (order_problem) {
    return "branch separator keys " + n(order_problem->first) + " and " +
           n(order_problem->second) + " are not strictly ordered";
  }
  children.push_back(page::link(b));
  PageId self = page::stored_page_id(b);
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i] == kNoPage) return "branch child " + n(i) + " is invalid";
    if (children[i] == self) return "branch child " + n(i) + " points back to page " + n(self);
  }
  if (!has_duplicate(children)) return std::nullopt;
  if (auto dup = first_duplicate(children)) return "branch child duplicates page " + n(*dup);
  return std::nullopt;
}

}  // namespace dz::storage
