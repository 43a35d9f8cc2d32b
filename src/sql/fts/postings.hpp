// Postings of inverted indexes (FTS over TEXT or TSVECTOR, GIN over JSON):
// one entry per (term, row) in the index's table.
//
// Key: escaped term | 1F 00 | row key, where each 0x1F byte of the term is
// written 1F 01. The escape keeps a term that contains 0x1F from posing as a
// shorter term followed by a row key, and keeps the key order of terms that
// are not prefixes of one another. Value: for FTS the position words, 16-bit
// little-endian, ascending as 16-bit numbers; for GIN empty.
//
// Positions past 16383 in a TEXT value are stored as 0, so a scan that finds
// a row through a position-0 posting must recheck the row itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

inline constexpr uint8_t FTS_KEY_SEPARATOR = 0x1F;
inline constexpr uint8_t INVERTED_KIND_GIN = 0;
inline constexpr uint8_t INVERTED_KIND_FTS = 1;

using Bytes = std::vector<uint8_t>;

struct FtsPosting {
  Bytes term;   // a lexeme or a GIN key
  Bytes value;  // FTS: position words; GIN: empty
  bool operator==(const FtsPosting&) const = default;
};

// The GIN keys of a JSON or JSONB value under an operator class (0 jsonb_ops,
// 1 jsonb_path_ops), sorted and distinct; supplied by the JSON layer.
using GinKeysFn = Result<std::vector<Bytes>, SqlError> (*)(const Value& value, uint8_t opclass,
                                                           const CancelFlag* cancel);

// A row's postings: FTS in ascending lexeme order, GIN in key order; none
// for other index kinds or a NULL value.
Result<std::vector<FtsPosting>, SqlError> fts_collect_postings(const Value& value, uint8_t kind, uint8_t config,
                                                               const CancelFlag* cancel, GinKeysFn gin_keys);

Bytes fts_posting_key(std::span<const uint8_t> term, std::span<const uint8_t> row_key);
// `fts_posting_key` appended to `out`.
void append_fts_posting_key(Bytes& out, std::span<const uint8_t> term, std::span<const uint8_t> row_key);
// Every posting key of `term` starts with this, and no other term's does.
Bytes fts_posting_prefix(std::span<const uint8_t> term);
// (term, row key) of a posting key; no value for bytes no key can have.
std::optional<std::pair<Bytes, Bytes>> fts_posting_split(std::span<const uint8_t> key);

// The write side of the index build: the write transaction's table insert
// (true when the key was new). Errors come back as the SQL layer carries them
// (`Storage` with KeyTooLarge, ValueTooLarge, Interrupted, ...).
class IndexTableWriter {
 public:
  virtual ~IndexTableWriter() = default;
  virtual Result<bool, SqlError> table_insert(std::string_view table, std::span<const uint8_t> key,
                                              std::span<const uint8_t> value, bool flag) = 0;
};

struct IndexBuildDef {
  std::string name;
  bool unique = false;
};

struct RowKeyValue {
  Bytes row_key;
  Value value;  // never NULL
};

// What an index build writes: ready (key, value) entries of an ordinary
// index, or rows whose postings are computed here.
struct PrecomputedEntries {
  std::vector<std::pair<Bytes, Bytes>> entries;
};
struct InvertedRows {
  std::vector<RowKeyValue> rows;
  uint8_t kind = INVERTED_KIND_FTS;
  uint8_t config = 0;
};
using IndexBuildRows = std::variant<PrecomputedEntries, InvertedRows>;

// Writes every entry with flag false; stops at the first error (entries
// already written stay: the caller's transaction owns them).
Result<void, SqlError> build_fts_index(const IndexBuildDef& def, const CancelFlag* cancel, IndexTableWriter& txn,
                                       std::string_view table, const IndexBuildRows& rows, GinKeysFn gin_keys);

}  // namespace dz::sql::fts
