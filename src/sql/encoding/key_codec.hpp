// The order-preserving key encoding: every SQL B+tree key is a concatenation
// of self-delimiting encoded values whose unsigned byte order is the order of
// the values (tag first, then the kind's own order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Appends the encoded form of one value. Never fails.
void encode_key_value(std::vector<uint8_t>& out, const Value& v);
// Encodes the values one after another into a new buffer.
std::vector<uint8_t> encode_key(std::span<const Value> values);
// Appends `tag` and the ordered integer of `v` (header byte, then magnitude).
void encode_key_integer(std::vector<uint8_t>& out, uint8_t tag, int64_t v);
// Appends `tag`, the bytes with every 0x00 written as 0x00 0xFF, and 0x00.
void encode_escaped_bytes(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> bytes);

template <class T>
struct KeyDecoded {
  T value;
  size_t used;  // bytes consumed from the input
};

// Decodes one value from the start of `key`.
Result<KeyDecoded<Value>, SqlError> decode_key_value(std::span<const uint8_t> key);
// The byte length of the first encoded value, measured without building it.
Result<size_t, SqlError> skip_key_value(std::span<const uint8_t> key);
// Decodes exactly `count` values one after another; later bytes are ignored.
Result<std::vector<Value>, SqlError> decode_key(std::span<const uint8_t> key, size_t count);
// Decodes an ordered integer (header byte first, no tag).
Result<KeyDecoded<int64_t>, SqlError> decode_key_integer(std::span<const uint8_t> bytes);
// Reads escaped bytes up to the terminator; `used` counts the terminator.
Result<KeyDecoded<std::vector<uint8_t>>, SqlError> decode_escaped_bytes(std::span<const uint8_t> bytes);

}  // namespace dz::sql
