// The 8160-byte page body shared by every page type: a 64-byte header, a
// cell pointer array growing up from byte 64 and cell contents growing down
// from the end of the body. Bodies live decrypted in memory behind shared
// handles; a cached body is never written.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/le.hpp"
#include "storage/frame.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

inline constexpr uint64_t kFileHeaderSize = 512;
inline constexpr size_t kPageHeaderSize = 64;
inline constexpr size_t kUsablePageSpace = kPageBodySize - kPageHeaderSize;  // 8096
inline constexpr size_t kMaxCellCount = kUsablePageSpace / 2;                // 4048
inline constexpr PageId kNoPage = 0xFFFFFFFF;

enum class PageType : uint16_t { Branch = 1, Leaf = 2, Overflow = 3, PendingFree = 4 };

// The file offset of page N's frame.
inline constexpr uint64_t frame_offset(PageId id) {
  return kFileHeaderSize + static_cast<uint64_t>(id) * kFrameSize;
}

struct Page {
  alignas(16) std::array<uint8_t, kPageBodySize> body;

  // A fresh page: header filled, no cells, rest zero, checksum computed.
  static Page create(PageId id, PageType type, uint64_t owner_stamp);
  static std::shared_ptr<Page> make_shared(PageId id, PageType type, uint64_t owner_stamp);

  BodyMut bytes() { return BodyMut(body); }
  BodyView bytes() const { return BodyView(body); }
};

using PageRef = std::shared_ptr<const Page>;

namespace page {

// Header fields.
inline uint64_t checksum(BodyView b) { return load_u64(&b[0]); }
inline PageId stored_page_id(BodyView b) { return load_u32(&b[8]); }
inline uint16_t page_type(BodyView b) { return load_u16(&b[12]); }
inline uint64_t owner_stamp(BodyView b) { return load_u64(&b[16]); }
inline uint16_t cell_count(BodyView b) { return load_u16(&b[24]); }
inline uint16_t cell_area_start(BodyView b) { return load_u16(&b[26]); }
inline uint16_t free_bytes(BodyView b) { return load_u16(&b[28]); }
// Branch: right child; overflow: next chain page; pending-free: next list page.
inline uint32_t link(BodyView b) { return load_u32(&b[30]); }

// A checksum known to be `compute_checksum` of these very bytes (computed
// over an identical copy).
inline void set_checksum(BodyMut b, uint64_t c) { store_u64(&b[0], c); }
inline void set_page_id(BodyMut b, PageId id) { store_u32(&b[8], id); }
inline void set_page_type(BodyMut b, PageType t) { store_u16(&b[12], static_cast<uint16_t>(t)); }
inline void set_owner_stamp(BodyMut b, uint64_t s) { store_u64(&b[16], s); }
inline void set_cell_count(BodyMut b, uint16_t n) { store_u16(&b[24], n); }
inline void set_cell_area_start(BodyMut b, uint16_t o) { store_u16(&b[26], o); }
inline void set_free_bytes(BodyMut b, uint16_t n) { store_u16(&b[28], n); }
inline void set_link(BodyMut b, uint32_t v) { store_u32(&b[30], v); }

// XXH64 (seed 0) of bytes 8..8160.
uint64_t compute_checksum(BodyView b);
inline bool checksum_ok(BodyView b) { return compute_checksum(b) == checksum(b); }
void update_checksum(BodyMut b);

void init_body(BodyMut b, PageId id, PageType type, uint64_t owner_stamp);

// The pointer of cell `index` (below the pointer-array capacity).
inline uint16_t cell_offset(BodyView b, size_t index) {
  if (index >= kMaxCellCount) return static_cast<uint16_t>(kPageBodySize);
  return load_u16(&b[kPageHeaderSize + 2 * index]);
}
// Size of the cell at `offset`, by the page's type (leaf or branch form),
// clamped to the body.
size_t cell_size_at(BodyView b, size_t offset);
// Contiguous gap between the pointer array and the cell area, less one new
// pointer; 0 when negative.
size_t contiguous_room(BodyView b);

// Appends encoded cell bytes as the new last cell when the contiguous gap
// takes them and their pointer; never compacts.
bool append_raw_cell(BodyMut b, std::span<const uint8_t> cell);
// Empties the cell area and appends the cells in order (the caller
// guarantees they fit).
void rebuild_cells(BodyMut b, const std::vector<std::vector<uint8_t>>& cells);
// Rewrites the live cells contiguously, cell 0 ending at the end of the body.
void compact_cells(BodyMut b);
// Removes pointer `index`; the cell bytes stay until the next compaction.
void delete_cell_at(BodyMut b, size_t index);
// Writes `cell` below the cell area and its pointer at `index`; the caller
// has checked that it fits contiguously.
void write_cell(BodyMut b, size_t index, std::span<const uint8_t> cell);

// Unsigned byte-string order: -1, 0 or 1. Inline: every page check and
// search compares keys, most of them settled in their first eight bytes.
inline int compare_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  if (n >= 8) {
    uint64_t x = load_be64(a.data());
    uint64_t y = load_be64(b.data());
    if (x != y) return x < y ? -1 : 1;
  }
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace page

}  // namespace dz::storage
