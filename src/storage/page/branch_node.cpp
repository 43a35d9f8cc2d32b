#include "storage/page/branch_node.hpp"

#include <cstring>

#include "storage/page/leaf_checks.hpp"
#include "storage/page/search_key.hpp"

namespace dz::storage {
namespace branch_node {

size_t search(BodyView b, std::span<const uint8_t> key) {
  const page::SearchKey probe(key);
  size_t lo = 0, hi = page::cell_count(b);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    // The separator where read_cell finds it, compared in place.
    const size_t off = page::cell_offset(b, mid);
    const size_t at = off + 6 > kPageBodySize ? kPageBodySize : off + 6;
    const size_t len = at == kPageBodySize ? 0 : std::min<size_t>(load_u16(&b[off + 4]), kPageBodySize - at);
    if (probe.compare(b, at, len) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

PageId child_at(BodyView b, size_t index) {
  if (index >= page::cell_count(b)) return page::link(b);
  return read_cell(b, index).child;
}

BranchCell read_cell(BodyView b, size_t index) {
  BranchCell cell;
  if (index >= page::cell_count(b)) return cell;
  size_t off = page::cell_offset(b, index);
  if (off + 6 > kPageBodySize) return cell;
  cell.child = load_u32(&b[off]);
  size_t key_len = std::min<size_t>(load_u16(&b[off + 4]), kPageBodySize - off - 6);
  cell.key = {&b[off + 6], key_len};
  return cell;
}

void set_child_at(BodyMut b, size_t index, PageId child) {
  if (index >= page::cell_count(b)) {
    page::set_link(b, child);
    return;
  }
  size_t off = page::cell_offset(b, index);
  if (off + 4 <= kPageBodySize) store_u32(&b[off], child);
}

std::vector<uint8_t> encode_cell(PageId child, std::span<const uint8_t> key) {
  std::vector<uint8_t> out(6 + key.size());
  store_u32(out.data(), child);
  store_u16(out.data() + 4, static_cast<uint16_t>(key.size()));
  if (!key.empty()) std::memcpy(out.data() + 6, key.data(), key.size());
  return out;
}

Result<std::vector<BranchCell>, std::string> checked_decode(BodyView b) {
  std::vector<BranchCell> cells;
  if (auto problem = check_branch(b, &cells)) return fail(std::move(*problem));
  return cells;
}

}  // namespace branch_node

bool insert_separator(BodyMut b, size_t index, PageId left, std::span<const uint8_t> key,
                      PageId right) {
  if (key.size() > UINT16_MAX || page::free_bytes(b) < key.size() + 8) return false;
  size_t size = 6 + key.size();
  if (page::cell_count(b) >= kMaxCellCount) return false;
  if (page::contiguous_room(b) < size) page::compact_cells(b);
  size_t old_count = page::cell_count(b);
  std::vector<uint8_t> cell = branch_node::encode_cell(left, key);
  size_t at = std::min(index, old_count);
  page::write_cell(b, at, cell);
  if (index < old_count) {
    branch_node::set_child_at(b, at + 1, right);
  } else {
    page::set_link(b, right);
  }
  return true;
}

}  // namespace dz::storage
