#include "storage/page/leaf_node.hpp"

#include <cstring>
#include <optional>

#include "storage/page/leaf_checks.hpp"
#include "storage/page/search_key.hpp"

namespace dz::storage::leaf_node {
namespace {

// Where the key of cell `index` lies: its offset and length, clipped to
// the body (a cell header past the body's end gives no key).
struct KeyPlace {
  size_t at;
  size_t len;
};
KeyPlace key_place(BodyView b, size_t index) {
  const size_t off = page::cell_offset(b, index);
  const size_t at = off + 6 > kPageBodySize ? kPageBodySize : off + 6;
  return {at, at == kPageBodySize ? 0 : std::min<size_t>(load_u16(&b[off]), kPageBodySize - at)};
}

std::span<const uint8_t> key_at(BodyView b, size_t index) {
  const KeyPlace k = key_place(b, index);
  if (k.at == kPageBodySize) return {};
  return {&b[k.at], k.len};
}

bool fits_contiguously(BodyView b, size_t size) {
  return page::cell_count(b) < kMaxCellCount && page::contiguous_room(b) >= size;
}

void write_leaf_cell(BodyMut b, size_t index, std::span<const uint8_t> key, ValueKind kind,
                     std::span<const uint8_t> value) {
  size_t size = cell_size(key.size(), value.size());
  size_t at = page::cell_area_start(b) - size;
  // Written in place below the cell area, then registered like any cell.
  uint8_t* p = &b[at];
  store_u16(p, static_cast<uint16_t>(key.size()));
  store_u32(p + 2, static_cast<uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(p + 6, key.data(), key.size());
  p[6 + key.size()] = static_cast<uint8_t>(kind);
  if (!value.empty()) std::memcpy(p + 7 + key.size(), value.data(), value.size());
  page::write_cell(b, index, std::span<const uint8_t>(p, size));
}

// Leaves with fewer cells are searched by halving alone.
constexpr size_t kGuessedSearchMin = 16;

// The cell whose key the sought key's leading word would have if the
// words of the leaf's keys were spread evenly between its first and last;
// none when the word lies outside them. Keys of integers, and entries led
// by them, lie near their guess, so the search settles among neighbouring
// cells (written next to each other) instead of across the page.
std::optional<size_t> guessed_index(BodyView b, size_t n, uint64_t word) {
  const KeyPlace first = key_place(b, 0);
  const KeyPlace last = key_place(b, n - 1);
  const uint64_t low = page::SearchKey::head_at(b, first.at, first.len);
  const uint64_t high = page::SearchKey::head_at(b, last.at, last.len);
  if (!(low < word && word < high)) return std::nullopt;
  const unsigned __int128 span = static_cast<unsigned __int128>(word - low) * (n - 1);
  return static_cast<size_t>(span / (high - low));
}

}  // namespace

LeafSearch search(BodyView b, std::span<const uint8_t> key) {
  const page::SearchKey probe(key);
  const size_t n = page::cell_count(b);
  auto compare_at = [&](size_t i) {
    const KeyPlace k = key_place(b, i);
    return probe.compare(b, k.at, k.len);
  };
  // The answer lies in [lo, hi).
  size_t lo = 0, hi = n;
  if (n >= kGuessedSearchMin) {
    if (const std::optional<size_t> guess = guessed_index(b, n, probe.head())) {
      // From the guess, steps of 1, 2, 4, ... outward until a cell on the
      // other side of the key bounds the range.
      const size_t g = *guess;
      const int c = compare_at(g);
      if (c == 0) return {true, g};
      if (c > 0) {
        lo = g + 1;
        for (size_t step = 1; lo < hi; step *= 2) {
          const size_t i = std::min(hi - 1, g + step);
          const int ci = compare_at(i);
          if (ci == 0) return {true, i};
          if (ci < 0) {
            hi = i;
            break;
          }
          lo = i + 1;
        }
      } else {
        hi = g;
        for (size_t step = 1; lo < hi; step *= 2) {
          const size_t i = g >= lo + step ? g - step : lo;
          const int ci = compare_at(i);
          if (ci == 0) return {true, i};
          if (ci > 0) {
            lo = i + 1;
            break;
          }
          hi = i;
        }
      }
    }
  }
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare_at(mid);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return {true, mid};
    }
  }
  return {false, lo};
}

LeafCell read_cell(BodyView b, size_t index) {
  LeafCell cell;
  if (index >= page::cell_count(b)) return cell;
  size_t off = page::cell_offset(b, index);
  if (off + 6 > kPageBodySize) return cell;
  size_t key_len = std::min<size_t>(load_u16(&b[off]), kPageBodySize - off - 6);
  cell.key = {&b[off + 6], key_len};
  size_t kind_at = off + 6 + key_len;
  if (kind_at >= kPageBodySize) return cell;
  uint8_t kind = b[kind_at];
  cell.kind = kind <= 2 ? static_cast<ValueKind>(kind) : ValueKind::Inline;
  size_t value_len = std::min<size_t>(load_u32(&b[off + 2]), kPageBodySize - kind_at - 1);
  cell.value = {&b[kind_at + 1], value_len};
  return cell;
}

bool insert_at(BodyMut b, size_t index, std::span<const uint8_t> key, ValueKind kind,
               std::span<const uint8_t> value) {
  if (index > page::cell_count(b) || key.size() > UINT16_MAX) return false;
  size_t size = cell_size(key.size(), value.size());
  if (size > kUsablePageSpace) return false;
  if (!fits_contiguously(b, size)) {
    if (page::free_bytes(b) < size + 2) return false;
    page::compact_cells(b);
    if (!fits_contiguously(b, size)) return false;
  }
  write_leaf_cell(b, index, key, kind, value);
  return true;
}

bool insert_append_direct(BodyMut b, std::span<const uint8_t> key, ValueKind kind,
                          std::span<const uint8_t> value) {
  return insert_at(b, page::cell_count(b), key, kind, value);
}

bool overwrite_value(BodyMut b, size_t index, ValueKind kind, std::span<const uint8_t> value) {
  if (index >= page::cell_count(b)) return false;
  size_t off = page::cell_offset(b, index);
  if (off + 6 > kPageBodySize) return false;
  size_t key_len = load_u16(&b[off]);
  size_t stored_len = load_u32(&b[off + 2]);
  if (stored_len != value.size()) return false;
  size_t kind_at = off + 6 + key_len;
  if (kind_at + 1 + stored_len > kPageBodySize) return false;
  b[kind_at] = static_cast<uint8_t>(kind);
  if (!value.empty()) std::memmove(&b[kind_at + 1], value.data(), value.size());
  return true;
}

bool update_at(BodyMut b, size_t index, std::span<const uint8_t> key, ValueKind kind,
               std::span<const uint8_t> value) {
  if (overwrite_value(b, index, kind, value)) return true;
  if (index >= page::cell_count(b)) return false;
  page::delete_cell_at(b, index);
  return insert_at(b, index, key, kind, value);
}

bool put(BodyMut b, std::span<const uint8_t> key, ValueKind kind, std::span<const uint8_t> value) {
  LeafSearch at = search(b, key);
  if (at.found) page::delete_cell_at(b, at.index);
  return insert_at(b, at.index, key, kind, value);
}

bool insert_with_hint(BodyMut b, size_t hint, std::span<const uint8_t> key, ValueKind kind,
                      std::span<const uint8_t> value) {
  size_t count = page::cell_count(b);
  if (hint > count) return put(b, key, kind, value);
  if (hint > 0 && page::compare_keys(key_at(b, hint - 1), key) >= 0) return put(b, key, kind, value);
  if (hint == count) return insert_at(b, hint, key, kind, value);
  if (page::compare_keys(key, key_at(b, hint)) < 0) return insert_at(b, hint, key, kind, value);
  return put(b, key, kind, value);
}

std::vector<uint8_t> encode_cell(std::span<const uint8_t> key, ValueKind kind,
                                 std::span<const uint8_t> value) {
  std::vector<uint8_t> out(cell_size(key.size(), value.size()));
  store_u16(out.data(), static_cast<uint16_t>(key.size()));
  store_u32(out.data() + 2, static_cast<uint32_t>(value.size()));
  if (!key.empty()) std::memcpy(out.data() + 6, key.data(), key.size());
  out[6 + key.size()] = static_cast<uint8_t>(kind);
  if (!value.empty()) std::memcpy(out.data() + 7 + key.size(), value.data(), value.size());
  return out;
}

std::vector<uint8_t> copy_cell(BodyView b, size_t index) {
  if (index >= page::cell_count(b)) return {};
  size_t off = page::cell_offset(b, index);
  size_t size = page::cell_size_at(b, off);
  return std::vector<uint8_t>(b.begin() + off, b.begin() + off + size);
}

Result<std::vector<LeafCell>, std::string> checked_decode(BodyView b) {
  std::vector<LeafCell> cells;
  if (auto problem = check_leaf(b, &cells)) return fail(std::move(*problem));
  return cells;
}

}  // namespace dz::storage::leaf_node
