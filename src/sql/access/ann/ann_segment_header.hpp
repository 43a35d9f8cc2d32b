// A persisted ANN segment of a SQL table lives in the raw tree
// "__annseg_{stored table name}": key 00 00 00 00 holds the header below,
// keys 1 .. chunk_count (u32 big-endian) the body, the vector index's own
// segment encoding cut into 1 MiB chunks (only the last may be shorter).
//
// Header, little-endian, n filter columns, D dictionary bytes, L writer bytes:
//   0   7   magic "ANNSEG\0"
//   7   2   format_version (4)
//   9   32  config_hash of the default build parameters with the metric
//   41  2   dim            43  1  metric (0 L2, 1 inner, 2 cosine)
//   44  8   row_count      52  8  max_row_id (u64 of the largest row id)
//   60  8   root_page_id (u32 widened)     68  8  root_page_word
//   76  4   column_position
//   80  4   n, then n x u32 filter column positions
//   ..  4   dictionary count (= n), then n dictionaries:
//           u64 k, then k x (u64 key length, key bytes, u32 code)
//           with codes exactly 0 .. k-1 in order and distinct keys
//   ..  32  content_fingerprint   ..  32  segment_b3 (BLAKE3 of the body)
//   ..  4   chunk_count           ..  4   L, then the writer text
//   ..  32  self_hash: BLAKE3 of every byte before it
// So the header is 192 + 4n + D + L bytes (209 with no filters).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

inline constexpr uint16_t kAnnSegmentFormatVersion = 4;
inline constexpr size_t kAnnSegmentChunkBytes = 1048576;
inline constexpr std::string_view kAnnSegmentWriter = "vantrel-sql 2.7.0";

std::string ann_segment_table_name(std::string_view stored_table_name);
// The 4-byte key of a chunk (0: the header).
std::array<uint8_t, 4> ann_segment_chunk_key(uint32_t chunk);
// ceil(body length / 1 MiB).
uint32_t ann_segment_chunk_count(size_t body_length);

struct AnnSegmentDictionary {
  std::vector<std::pair<std::string, uint32_t>> entries;  // (attribute key, code) in code order
};

// A table tree's root page and that page's stamp; an equal pair means the
// table's rows are unchanged.
struct TableRootStamp {
  uint64_t root_page_id = 0;
  uint64_t root_page_word = 0;
  bool operator==(const TableRootStamp&) const = default;
};

struct AnnSegmentHeader {
  uint16_t format_version = kAnnSegmentFormatVersion;
  std::array<uint8_t, 32> config_hash{};
  uint16_t dim = 0;
  uint8_t metric = 0;
  uint64_t row_count = 0;
  uint64_t max_row_id = 0;
  TableRootStamp root;
  uint32_t column_position = 0;
  std::vector<uint32_t> filter_columns;
  std::vector<AnnSegmentDictionary> dictionaries;
  std::array<uint8_t, 32> content_fingerprint{};
  std::array<uint8_t, 32> segment_b3{};
  uint32_t chunk_count = 0;
  std::string writer = std::string(kAnnSegmentWriter);
};

std::vector<uint8_t> encode_ann_segment_header(const AnnSegmentHeader& header);
// InvalidValue "ANN segment header: {detail}" on any defect.
Result<AnnSegmentHeader, SqlError> decode_ann_segment_header(std::span<const uint8_t> bytes);

}  // namespace dz::sql
