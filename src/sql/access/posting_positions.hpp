// Posting lists of a full-text index with the position words of every
// entry, kept flat (three or five vectors per lexeme, never one vector per
// row) for the roads that rank or match phrases from the postings alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// How an entry's row is named: the INTEGER id of a table keyed by one
// INTEGER column, or the encoded row key of any table.
enum class PostingKeyForm : uint8_t { IntegerId, RowKey };

// One lexeme's postings in row-key order. Entry i: `ids[i]` (IntegerId) or
// `keys[key_ends[i] .. key_ends[i + 1])` (RowKey), and its words
// `words[ends[i] .. ends[i + 1])` exactly as the index stores them (ascending
// as 16-bit numbers, so grouped by weight before position).
struct PostingPositions {
  std::vector<int64_t> ids;
  std::vector<uint8_t> keys;
  std::vector<uint32_t> key_ends{0};
  std::vector<uint16_t> words;
  std::vector<uint32_t> ends{0};

  size_t size() const { return ends.size() - 1; }
  std::span<const uint16_t> words_of(size_t i) const {
    return std::span<const uint16_t>(words).subspan(ends[i], ends[i + 1] - ends[i]);
  }
  std::span<const uint8_t> key_of(size_t i) const {
    return std::span<const uint8_t>(keys).subspan(key_ends[i], key_ends[i + 1] - key_ends[i]);
  }
};

// Every posting of `lexeme` in the index tree. The flag is tested before
// each leaf and before every 256th word copied; values are charged to the
// read budget. IntegerId meets any other key shape with "not an integer
// key". Without `with_words` every entry's word range is empty.
Result<PostingPositions, SqlError> read_posting_positions(ScanSource& source, const txn::TableDescriptor& tree,
                                                          std::span<const uint8_t> lexeme, PostingKeyForm form,
                                                          bool with_words = true);

// The index of the first list with the fewest entries (0 for no lists).
size_t fewest_postings(std::span<const PostingPositions> lists);

}  // namespace dz::sql
