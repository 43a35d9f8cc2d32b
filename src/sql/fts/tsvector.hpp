// TSVECTOR bytes: the one writer (TsVectorBuilder) and the one reader
// (TsVectorReader) of the stored form.
//
//   flags u8 (bit 0: some position was not stored) | count u32 |
//   count x { len u16 | lexeme | npos u16 | npos x word u16 }
//
// Lexemes are distinct and ascending by bytes; the words of a lexeme are
// distinct, ascending by (position, weight), at most 255.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz::sql::fts {

class FtsSteps;

inline constexpr uint8_t TSVECTOR_FLAG_POSITION_OVERFLOW = 0x01;
inline constexpr size_t TSVECTOR_HEADER_BYTES = 5;

class TsVectorBuilder {
 public:
  // Records `position` with weight code `weight` (0..3) for `lexeme`. A
  // position outside 1..16383 records nothing and sets the overflow flag.
  Result<void, FtsError> add_position(std::string_view lexeme, uint16_t position, uint8_t weight);
  // Makes sure `lexeme` is present (an existing one keeps its positions).
  Result<void, FtsError> add_lexeme(std::string_view lexeme);
  // Marks the result as having lost positions (carried over from inputs).
  void set_position_overflow() { overflow_ = true; }
  bool position_overflow() const { return overflow_; }
  size_t lexeme_count() const { return lexemes_.size(); }

 private:
  friend std::vector<uint8_t> encode_tsvector(TsVectorBuilder builder);
  friend Result<std::vector<uint8_t>, FtsError> encode_tsvector_cancellable(TsVectorBuilder builder,
                                                                            FtsSteps& steps);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Lexemes are put in byte order when encoded.
  std::unordered_map<std::string, std::vector<uint16_t>, Hash, std::equal_to<>> lexemes_;
  bool overflow_ = false;
};

std::vector<uint8_t> encode_tsvector(TsVectorBuilder builder);
// The same bytes; counts lexemes and words as steps and polls between them.
Result<std::vector<uint8_t>, FtsError> encode_tsvector_cancellable(TsVectorBuilder builder, FtsSteps& steps);

// The position words of one entry, viewed in place in the TSVECTOR bytes.
class PositionWords {
 public:
  PositionWords() = default;
  PositionWords(const uint8_t* data, uint16_t count) : data_(data), count_(count) {}
  uint16_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint16_t operator[](size_t i) const {
    return static_cast<uint16_t>(data_[2 * i] | (data_[2 * i + 1] << 8));
  }
  std::vector<uint16_t> to_vector() const;

 private:
  const uint8_t* data_ = nullptr;
  uint16_t count_ = 0;
};

// One lexeme of a TSVECTOR: views into the bytes it was read from.
struct TsVectorEntry {
  std::string_view lexeme;
  PositionWords words;
};

struct TsVectorHeader {
  uint8_t flags;
  uint32_t count;
};

// "empty tsvector" for 0 bytes, "truncated tsvector header" for 1 to 4.
Result<TsVectorHeader, FtsError> check_tsvector_header(std::span<const uint8_t> bytes);

class TsVectorReader {
 public:
  // Starts after a header that `check_tsvector_header` accepted.
  TsVectorReader(std::span<const uint8_t> bytes, uint32_t count)
      : bytes_(bytes), offset_(TSVECTOR_HEADER_BYTES), left_(count) {}
  // The next entry, no value at the end, or the error of the first entry
  // that does not fit. Bytes after the last announced entry are never read.
  Result<std::optional<TsVectorEntry>, FtsError> next();
  // The allocation-free core of `next`: fills `entry` and gives nullptr, or
  // gives the error text. Only call while `left() > 0`.
  const char* read_entry(TsVectorEntry& entry);
  uint32_t left() const { return left_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_;
  uint32_t left_;
};

// Every entry of a TSVECTOR (header checked), polling every 256 entries.
struct DecodedTsVector {
  uint8_t flags = 0;
  std::vector<TsVectorEntry> entries;
};
Result<DecodedTsVector, FtsError> decode_tsvector_entries(std::span<const uint8_t> bytes, FtsSteps& steps);

}  // namespace dz::sql::fts
