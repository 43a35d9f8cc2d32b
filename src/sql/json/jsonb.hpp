// The JSONB binary form: every value is a header (type in bits 6-4, length
// code in bits 3-0, 0 to 8 length bytes) and a payload. Null, true, false,
// integer (8 bytes, little-endian two's complement) and real (8 bytes,
// IEEE 754) have fixed payloads; string, array and object payloads carry their
// byte length, so readers can step over values without decoding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

using json::JsonValue;
using Bytes = std::span<const uint8_t>;

enum JsonbType : uint8_t {
  kJsonbNull = 0,
  kJsonbTrue = 1,
  kJsonbFalse = 2,
  kJsonbInteger = 3,
  kJsonbReal = 4,
  kJsonbString = 5,
  kJsonbArray = 6,
  kJsonbObject = 7,
};

struct JsonbHeader {
  uint8_t type;
  uint8_t header_size;   // 1, 2, 3, 5 or 9
  uint64_t payload_len;  // 0 or 8 for the fixed types

  uint64_t size() const { return header_size + payload_len; }
};

// The header of the value at the start of `bytes`; header and payload are
// guaranteed to lie inside `bytes`.
Result<JsonbHeader, SqlError> jsonb_read_header(Bytes bytes);

// The payload of a value whose header was read from `bytes`.
inline Bytes jsonb_payload(Bytes bytes, const JsonbHeader& h) { return bytes.subspan(h.header_size, h.payload_len); }
inline std::string_view as_chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Decodes the value at `pos` and advances `pos` past it.
Result<JsonValue, SqlError> jsonb_decode_value(Bytes bytes, size_t& pos, CancelProbe& probe);
// Decodes a whole buffer: nothing may follow the top-level value.
Result<JsonValue, SqlError> jsonb_decode(Bytes bytes);
Result<JsonValue, SqlError> jsonb_decode(Bytes bytes, CancelProbe& probe);

// One scalar of a JSONB document: its type and its payload bytes.
struct JsonbScalar {
  uint8_t type = kJsonbNull;
  Bytes payload;
};

// The members under `keys` (strictly ascending) of a document that is
// plainly an object of scalars: one value with nothing after it, its keys
// strictly ascending strings, every value a scalar, strings UTF-8 and reals
// finite. Those are the documents jsonb_decode takes without error to an
// object of scalars, whose members are then these, in this order. `out[i]`
// points at the member under keys[i] (kept in found[i]), null when there is
// none; false (and `out` unspecified) for any other document. Requires:
// `keys` UTF-8; `found` and `out` as long as `keys`.
bool jsonb_plain_object_scalars(Bytes doc, std::span<const std::string_view> keys, std::span<JsonbScalar> found,
                                std::span<const JsonbScalar*> out);

// Appends the encoding of a document.
Result<void, SqlError> encode_jsonb(const JsonValue& doc, std::vector<uint8_t>& out);
Result<void, SqlError> encode_jsonb_cancellable(const JsonValue& doc, std::vector<uint8_t>& out, CancelProbe& probe);

// Appends a header with the shortest length code.
void jsonb_write_header(uint8_t type, uint64_t length, std::vector<uint8_t>& out);

// The text of a decoded real (the shortest round-trip digits).
std::string jsonb_real_text(double v);

}  // namespace dz::sql
