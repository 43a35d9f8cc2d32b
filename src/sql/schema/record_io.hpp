// Field primitives of the catalog records: little-endian integers, u16-length
// short texts (length 0 meaning absent where the text is optional), u32-length
// long texts. The reader never reads past its input and turns invalid UTF-8
// into U+FFFD; the writer refuses lengths and counts its fields cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

SqlError truncated_schema_metadata();

class SchemaReader {
 public:
  explicit SchemaReader(std::span<const uint8_t> in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }

  Result<uint8_t, SqlError> read_u8();
  Result<uint16_t, SqlError> read_u16();
  Result<uint32_t, SqlError> read_u32();
  Result<uint64_t, SqlError> read_u64();
  Result<std::string, SqlError> read_text(size_t n);
  Result<std::string, SqlError> read_short_text();
  Result<std::optional<std::string>, SqlError> read_opt_short_text();
  Result<std::string, SqlError> read_long_text();

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// How many entries of at least `entry_bytes` each the rest of the input
// could still hold: the cap on a list reservation.
inline size_t reservation_cap(size_t count, size_t remaining, size_t entry_bytes) {
  const size_t cap = remaining / entry_bytes;
  return count < cap ? count : cap;
}

class SchemaWriter {
 public:
  // A count or short-text length must fit in u16.
  static Result<void, SqlError> check_u16(size_t value);
  static Result<void, SqlError> check_u32_len(size_t length);

  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_u16(uint16_t v);
  void put_u32(uint32_t v);
  void put_u64(uint64_t v);
  Result<void, SqlError> put_count(size_t count);
  Result<void, SqlError> put_short_text(std::string_view s);
  Result<void, SqlError> put_opt_short_text(const std::optional<std::string>& s);
  Result<void, SqlError> put_long_text(std::string_view s);

  std::vector<uint8_t> take() && { return std::move(out_); }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace dz::sql
