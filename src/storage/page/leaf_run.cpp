#include "storage/page/leaf_run.hpp"

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage::leaf_node {

LiveRun live_run(BodyView b, size_t from, size_t to) {
  LiveRun run{from, 0};
  for (; run.end < to; ++run.end) {
    // The kind byte follows the cell's two lengths and its key; a cell
    // whose kind lies past the body reads as inline, as read_cell has it.
    const size_t off = page::cell_offset(b, run.end);
    uint8_t kind = static_cast<uint8_t>(ValueKind::Inline);
    if (off + 6 <= kPageBodySize) {
      const size_t at = off + 6 + load_u16(&b[off]);
      if (at < kPageBodySize) kind = b[at];
    }
    if (kind == static_cast<uint8_t>(ValueKind::Overflow)) break;
    if (kind != static_cast<uint8_t>(ValueKind::Tombstone)) ++run.live;
  }
  return run;
}

}  // namespace dz::storage::leaf_node
