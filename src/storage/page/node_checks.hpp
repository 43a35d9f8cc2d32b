// Structural checks shared by the leaf and branch decoders: the cell pointer
// array, overlap of cells and the free-space accounting. Messages are built
// only when a check fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/page/page.hpp"

namespace dz::storage::node_checks {

struct CellSpan {
  uint32_t index;
  uint32_t start;
  uint32_t end;
};

// Whether the pointers strictly ascend or strictly descend in index order.
struct PointerOrder {
  bool ascending = true;
  bool descending = true;
};

std::optional<std::string> check_cell_pointers(BodyView b, PointerOrder& order);

// Overlap, then free-space accounting; `spans` are in index order.
std::optional<std::string> check_cell_spans(const std::vector<CellSpan>& spans, PointerOrder order,
                                            uint16_t free_field);

// A per-thread scratch vector for the spans of one page.
std::vector<CellSpan>& scratch_spans();

}  // namespace dz::storage::node_checks
