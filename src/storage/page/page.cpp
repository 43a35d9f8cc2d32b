#include "storage/page/page.hpp"

#include <algorithm>
#include <cstring>

#include "base/hash.hpp"
#include "storage/page/page_blocks.hpp"
#include "storage/page/unsummed_page.hpp"

namespace dz::storage {

namespace {

// A zero body with the header of an empty page; no checksum.
void init_header(BodyMut b, PageId id, PageType type, uint64_t owner_stamp) {
  std::fill(b.begin(), b.end(), 0);
  page::set_page_id(b, id);
  page::set_page_type(b, type);
  page::set_owner_stamp(b, owner_stamp);
  page::set_cell_count(b, 0);
  page::set_cell_area_start(b, static_cast<uint16_t>(kPageBodySize));
  page::set_free_bytes(b, static_cast<uint16_t>(kUsablePageSpace));
}

// A fresh page's handle, its count and body in one block of the pool.
template <class T>
struct PageBlockAllocator {
  using value_type = T;
  PageBlockAllocator() = default;
  template <class U>
  PageBlockAllocator(const PageBlockAllocator<U>&) {}
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kPageBlockSize && alignof(T) <= kPageBlockSize);
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(take_page_block());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    give_back_page_block(p);
  }
  friend bool operator==(const PageBlockAllocator&, const PageBlockAllocator&) { return true; }
};

}  // namespace

Page create_unsummed_page(PageId id, PageType type, uint64_t owner_stamp) {
  Page p;
  init_header(p.bytes(), id, type, owner_stamp);
  return p;
}

std::shared_ptr<Page> make_unsummed_page(PageId id, PageType type, uint64_t owner_stamp) {
  // Left unset here: `init_header` fills every byte of the body, so a block
  // given back holds nothing of its last page once this returns.
  auto p = std::allocate_shared_for_overwrite<Page>(PageBlockAllocator<Page>());
  init_header(p->bytes(), id, type, owner_stamp);
  return p;
}

Page Page::create(PageId id, PageType type, uint64_t owner_stamp) {
  Page p;
  page::init_body(p.bytes(), id, type, owner_stamp);
  return p;
}

std::shared_ptr<Page> Page::make_shared(PageId id, PageType type, uint64_t owner_stamp) {
  auto p = std::make_shared<Page>();
  page::init_body(p->bytes(), id, type, owner_stamp);
  return p;
}

namespace page {

uint64_t compute_checksum(BodyView b) { return xxh64(b.data() + 8, kPageBodySize - 8, 0); }

void update_checksum(BodyMut b) { store_u64(&b[0], compute_checksum(b)); }

void init_body(BodyMut b, PageId id, PageType type, uint64_t owner_stamp) {
  init_header(b, id, type, owner_stamp);
  update_checksum(b);
}

size_t cell_size_at(BodyView b, size_t offset) {
  if (offset + 6 > kPageBodySize) return 0;
  size_t size;
  if (page_type(b) == static_cast<uint16_t>(PageType::Branch)) {
    size = 6 + static_cast<size_t>(load_u16(&b[offset + 4]));
  } else {
    size = 7 + static_cast<size_t>(load_u16(&b[offset])) +
           static_cast<size_t>(std::min<uint32_t>(load_u32(&b[offset + 2]), kPageBodySize));
  }
  return std::min(size, kPageBodySize - offset);
}

size_t contiguous_room(BodyView b) {
  size_t used = kPageHeaderSize + 2 + 2 * static_cast<size_t>(cell_count(b));
  size_t start = cell_area_start(b);
  return start > used ? start - used : 0;
}

void write_cell(BodyMut b, size_t index, std::span<const uint8_t> cell) {
  size_t count = cell_count(b);
  size_t at = cell_area_start(b) - cell.size();
  std::memmove(&b[at], cell.data(), cell.size());  // may already be in place
  set_cell_area_start(b, static_cast<uint16_t>(at));
  uint8_t* ptrs = &b[kPageHeaderSize];
  index = std::min(index, count);
  std::memmove(ptrs + 2 * (index + 1), ptrs + 2 * index, 2 * (count - index));
  store_u16(ptrs + 2 * index, static_cast<uint16_t>(at));
  set_cell_count(b, static_cast<uint16_t>(count + 1));
  set_free_bytes(b, static_cast<uint16_t>(free_bytes(b) - cell.size() - 2));
}

bool append_raw_cell(BodyMut b, std::span<const uint8_t> cell) {
  if (cell_count(b) >= kMaxCellCount || contiguous_room(b) < cell.size()) return false;
  write_cell(b, cell_count(b), cell);
  return true;
}

void rebuild_cells(BodyMut b, const std::vector<std::vector<uint8_t>>& cells) {
  set_cell_count(b, 0);
  set_cell_area_start(b, static_cast<uint16_t>(kPageBodySize));
  set_free_bytes(b, static_cast<uint16_t>(kUsablePageSpace));
  for (const auto& cell : cells) {
    if (!append_raw_cell(b, cell)) return;  // the caller promised they fit
  }
}

void compact_cells(BodyMut b) {
  std::array<uint8_t, kPageBodySize> copy;
  std::memcpy(copy.data(), b.data(), kPageBodySize);
  BodyView old(copy);
  size_t count = cell_count(old);
  set_cell_count(b, 0);
  set_cell_area_start(b, static_cast<uint16_t>(kPageBodySize));
  set_free_bytes(b, static_cast<uint16_t>(kUsablePageSpace));
  for (size_t i = 0; i < count; ++i) {
    size_t off = cell_offset(old, i);
    size_t size = cell_size_at(old, off);
    if (!append_raw_cell(b, std::span<const uint8_t>(&copy[off], size))) return;
  }
}

void delete_cell_at(BodyMut b, size_t index) {
  size_t count = cell_count(b);
  if (index >= count) return;
  size_t size = cell_size_at(b, cell_offset(b, index));
  uint8_t* ptrs = &b[kPageHeaderSize];
  std::memmove(ptrs + 2 * index, ptrs + 2 * (index + 1), 2 * (count - index - 1));
  set_cell_count(b, static_cast<uint16_t>(count - 1));
  set_free_bytes(b, static_cast<uint16_t>(free_bytes(b) + size + 2));
}

}  // namespace page
}  // namespace dz::storage
