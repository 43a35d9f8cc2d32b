#include "sql/access/ann/ann_segment_header.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::sql {

namespace {

constexpr uint8_t kMagic[7] = {'A', 'N', 'N', 'S', 'E', 'G', 0};

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
  std::vector<uint8_t> out;

 private:
  template <class T>
  void put(T v) {
    uint8_t b[sizeof(T)];
    store_le(b, v);
    out.insert(out.end(), b, b + sizeof(T));
  }
};

SqlError header_error(std::string_view detail) {
  return SqlError::invalid_value("ANN segment header: " + std::string(detail));
}

// Reads from the bytes between the magic and the self-hash; every read
// fails with "truncated" when too few bytes remain.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t remaining() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ == b_.size(); }

  template <class T>
  Result<T, SqlError> num() {
    if (remaining() < sizeof(T)) return fail(header_error("truncated"));
    T v = load_le<T>(b_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  Result<std::array<uint8_t, 32>, SqlError> digest() {
    if (remaining() < 32) return fail(header_error("truncated"));
    std::array<uint8_t, 32> d;
    std::memcpy(d.data(), b_.data() + pos_, 32);
    pos_ += 32;
    return d;
  }
  Result<std::span<const uint8_t>, SqlError> take(uint64_t n) {
    if (remaining() < n) return fail(header_error("truncated"));
    auto s = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

template <class V>
bool try_reserve(V& v, uint64_t n) {
  try {
    v.reserve(static_cast<size_t>(n));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

std::string ann_segment_table_name(std::string_view stored_table_name) {
  return "__annseg_" + std::string(stored_table_name);
}

std::array<uint8_t, 4> ann_segment_chunk_key(uint32_t chunk) {
  std::array<uint8_t, 4> k;
  store_be32(k.data(), chunk);
  return k;
}

uint32_t ann_segment_chunk_count(size_t body_length) {
  return static_cast<uint32_t>((body_length + kAnnSegmentChunkBytes - 1) / kAnnSegmentChunkBytes);
}

std::vector<uint8_t> encode_ann_segment_header(const AnnSegmentHeader& h) {
  Writer w;
  w.bytes(kMagic);
  w.u16(h.format_version);
  w.bytes(h.config_hash);
  w.u16(h.dim);
  w.u8(h.metric);
  w.u64(h.row_count);
  w.u64(h.max_row_id);
  w.u64(h.root.root_page_id);
  w.u64(h.root.root_page_word);
  w.u32(h.column_position);
  w.u32(static_cast<uint32_t>(h.filter_columns.size()));
  for (const uint32_t c : h.filter_columns) w.u32(c);
  w.u32(static_cast<uint32_t>(h.dictionaries.size()));
  for (const AnnSegmentDictionary& d : h.dictionaries) {
    w.u64(d.entries.size());
    for (const auto& [key, code] : d.entries) {
      w.u64(key.size());
      w.text(key);
      w.u32(code);
    }
  }
  w.bytes(h.content_fingerprint);
  w.bytes(h.segment_b3);
  w.u32(h.chunk_count);
  w.u32(static_cast<uint32_t>(h.writer.size()));
  w.text(h.writer);
  const Blake3Digest self = blake3(w.out);
  w.bytes(self);
  return std::move(w.out);
}

Result<AnnSegmentHeader, SqlError> decode_ann_segment_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 32) return fail(header_error("truncated"));
  const size_t body = bytes.size() - 32;
  if (blake3(bytes.first(body)) != *reinterpret_cast<const std::array<uint8_t, 32>*>(bytes.data() + body)) {
    return fail(header_error("self-hash mismatch (corrupt)"));
  }
  if (bytes.size() < 39) return fail(header_error("truncated"));
  if (std::memcmp(bytes.data(), kMagic, 7) != 0) return fail(header_error("bad magic"));
  Cursor c(bytes.subspan(7, body - 7));
  AnnSegmentHeader h;
  h.format_version = DZ_TRY(c.num<uint16_t>());
  h.config_hash = DZ_TRY(c.digest());
  h.dim = DZ_TRY(c.num<uint16_t>());
  h.metric = DZ_TRY(c.num<uint8_t>());
  h.row_count = DZ_TRY(c.num<uint64_t>());
  h.max_row_id = DZ_TRY(c.num<uint64_t>());
  h.root.root_page_id = DZ_TRY(c.num<uint64_t>());
  h.root.root_page_word = DZ_TRY(c.num<uint64_t>());
  h.column_position = DZ_TRY(c.num<uint32_t>());

  const uint32_t n = DZ_TRY(c.num<uint32_t>());
  if (n > c.remaining() / 4) return fail(header_error("filter column count exceeds the header"));
  if (!try_reserve(h.filter_columns, n)) return fail(header_error("filter column count is too large"));
  for (uint32_t i = 0; i < n; ++i) h.filter_columns.push_back(DZ_TRY(c.num<uint32_t>()));

  const uint32_t m = DZ_TRY(c.num<uint32_t>());
  if (m != n) return fail(header_error("dictionary count does not match filter columns"));
  if (m > c.remaining() / 8) return fail(header_error("dictionary count exceeds the header"));
  if (!try_reserve(h.dictionaries, m)) return fail(header_error("dictionary count is too large"));
  for (uint32_t d = 0; d < m; ++d) {
    AnnSegmentDictionary dict;
    const uint64_t k = DZ_TRY(c.num<uint64_t>());
    if (k > c.remaining() / 12) return fail(header_error("dictionary entry count exceeds the header"));
    if (!try_reserve(dict.entries, k)) return fail(header_error("dictionary entry count is too large"));
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t len = DZ_TRY(c.num<uint64_t>());
      const size_t room = c.remaining() < 4 ? 0 : c.remaining() - 4;
      if (len > room) return fail(header_error("truncated"));
      const std::span<const uint8_t> key = DZ_TRY(c.take(len));
      const uint32_t code = DZ_TRY(c.num<uint32_t>());
      if (j > UINT32_MAX) return fail(header_error("dictionary has too many codes"));
      if (code != j) return fail(header_error("dictionary codes are not canonical"));
      dict.entries.emplace_back(std::string(key.begin(), key.end()), code);
    }
    std::unordered_set<std::string_view> keys;
    if (k > 0 && !try_reserve(keys, k)) return fail(header_error("dictionary key set is too large"));
    for (const auto& [key, code] : dict.entries) {
      if (!keys.insert(key).second) return fail(header_error("dictionary contains duplicate keys"));
    }
    h.dictionaries.push_back(std::move(dict));
  }
  h.content_fingerprint = DZ_TRY(c.digest());
  h.segment_b3 = DZ_TRY(c.digest());
  h.chunk_count = DZ_TRY(c.num<uint32_t>());
  const uint32_t writer_length = DZ_TRY(c.num<uint32_t>());
  h.writer = utf8_lossy(DZ_TRY(c.take(writer_length)));
  if (!c.at_end()) return fail(header_error("trailing bytes"));
  return h;
}

}  // namespace dz::sql
