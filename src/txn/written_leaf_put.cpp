// A put that the leaf last written in place takes again: the next key of a
// run in key order mostly lies in the leaf the previous put wrote, and when
// it replaces a value of the same length the general road would only find
// that leaf again, walk its path (already this transaction's own) and
// overwrite the cell. This does the overwrite alone and leaves the tree's
// remembered state as the general road would.
#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;

bool WriteTxn::overwrite_in_written_leaf(TreeMeta& meta, ByteView key, ByteView value) {
  if (value.size() > storage::kMaxInlineValueSize) return false;
  // After an insert the remembered path leads to the leaf it wrote: the
  // delete path for a leaf with keys after it (an append into the tree's
  // last leaf cannot take this key, which lies before them), the append
  // path for the last leaf, whose end the key does not pass (the general
  // road would descend to that leaf and remember it again).
  PageId leaf;
  if (meta.delete_path) {
    leaf = meta.delete_leaf;
  } else if (meta.append_path) {
    leaf = meta.append_leaf;
  } else {
    return false;
  }
  auto it = dirty_.find(leaf);
  if (it == dirty_.end()) return false;
  storage::BodyView b = it->second->bytes();
  const size_t n = page::cell_count(b);
  if (page::owner_stamp(b) != stamp_ || page::page_type(b) != static_cast<uint16_t>(storage::PageType::Leaf) ||
      n == 0 || page::compare_keys(key, leaf_node::read_cell(b, 0).key) < 0 ||
      page::compare_keys(key, leaf_node::read_cell(b, n - 1).key) > 0) {
    return false;
  }
  // Keys put in order sit one cell apart: the cell after the last put first.
  size_t index;
  const LookupHint& h = meta.hint;
  if (h.valid == 1 && h.leaf == leaf && h.index < n &&
      page::compare_keys(leaf_node::read_cell(b, h.index).key, key) == 0) {
    index = h.index;
  } else {
    const storage::LeafSearch s = leaf_node::search(b, key);
    if (!s.found) return false;
    index = s.index;
  }
  // An overflow value's chain is freed, and a value of another length
  // moves cells, on the general road.
  const storage::LeafCell cell = leaf_node::read_cell(b, index);
  if (cell.kind == ValueKind::Overflow || cell.value.size() != value.size()) return false;
  if (!leaf_node::overwrite_value(writable(leaf).bytes(), index, ValueKind::Inline, value)) return false;
  meta.hint = LookupHint{1, leaf, static_cast<uint16_t>(index + 1)};
  return true;
}

}  // namespace dz::txn
