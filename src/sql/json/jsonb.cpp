#include "sql/json/jsonb.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/le.hpp"
#include "json/json_number.hpp"
#include "json/utf8.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {

namespace {

[[gnu::cold, gnu::noinline]] SqlError format_error(const char* message) { return SqlError::invalid_value(message); }

// The header at the start of `bytes` into `h`: null, or the reason it is
// malformed. Inlined into the decoder, which reads a header per value (twice
// for a container's members, counted first): out of line it cost as much as
// the rest of the walk over the header.
[[gnu::always_inline]] inline const char* header_at(Bytes bytes, JsonbHeader& h) {
  const size_t n = bytes.size();
  if (n == 0) return "empty JSONB";
  const uint8_t b = bytes[0];
  if (b & 0x80) return "invalid JSONB type tag";
  const uint8_t code = b & 0x0F;
  h = JsonbHeader{static_cast<uint8_t>(b >> 4), 1, 0};
  uint64_t length = code;
  if (code >= 12) {
    static constexpr uint8_t kExtra[4] = {1, 2, 4, 8};
    const uint8_t extra = kExtra[code - 12];
    if (n - 1 < extra) return "truncated JSONB header";
    const uint8_t* p = bytes.data() + 1;
    switch (extra) {
      case 1: length = p[0]; break;
      case 2: length = load_u16(p); break;
      case 4: length = load_u32(p); break;
      default: length = load_u64(p); break;
    }
    h.header_size = static_cast<uint8_t>(1 + extra);
  }
  if (h.type <= kJsonbFalse) {
    h.payload_len = 0;
  } else if (h.type <= kJsonbReal) {
    h.payload_len = 8;
  } else {
    h.payload_len = length;
  }
  if (h.type >= kJsonbInteger && h.payload_len > n - h.header_size) return "JSONB payload truncated";
  return nullptr;
}

[[gnu::always_inline]] inline Result<JsonbHeader, SqlError> read_header(Bytes bytes) {
  JsonbHeader h;
  if (const char* malformed = header_at(bytes, h)) return fail(format_error(malformed));
  return h;
}

}  // namespace

Result<JsonbHeader, SqlError> jsonb_read_header(Bytes bytes) { return read_header(bytes); }

std::string jsonb_real_text(double v) { return json::format_json_real(v); }

namespace {

// Whether every byte is ASCII, which is UTF-8 as it stands: the keys and
// strings of stored records nearly always are, and this costs less than
// the full check.
bool all_ascii(Bytes bytes) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) high |= load_u64(bytes.data() + i);
  for (; i < bytes.size(); ++i) high |= bytes[i];
  return (high & 0x8080808080808080ull) == 0;
}

bool utf8_text(Bytes bytes) { return all_ascii(bytes) || !json::utf8_error_offset(as_chars(bytes)); }

}  // namespace

bool jsonb_plain_object_scalars(Bytes doc, std::span<const std::string_view> keys, std::span<JsonbScalar> found,
                                std::span<const JsonbScalar*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  JsonbHeader top;
  if (header_at(doc, top) || top.type != kJsonbObject || top.size() != doc.size()) return false;
  const Bytes body = jsonb_payload(doc, top);
  std::string_view previous;
  // Whether `previous` is keys[k - 1]: a member under keys[k] then follows
  // it in order without a comparison.
  bool previous_listed = false;
  size_t k = 0;
  for (size_t at = 0; at < body.size();) {
    const Bytes here = body.subspan(at);
    JsonbHeader key;
    if (header_at(here, key) || key.type != kJsonbString) return false;
    const Bytes name_bytes = jsonb_payload(here, key);
    const std::string_view name = as_chars(name_bytes);
    // Sizes first: most keys differ in size, and equal ones need no order.
    // A key equal to a listed one is UTF-8 as that one is.
    const bool next_listed = k < keys.size() && keys[k].size() == name.size() &&
                             std::memcmp(keys[k].data(), name.data(), name.size()) == 0;
    if (!next_listed && !utf8_text(name_bytes)) return false;
    const bool first = at == 0;
    at += key.size();
    const Bytes value_at = body.subspan(at);
    JsonbHeader value;
    if (header_at(value_at, value) || value.type >= kJsonbArray) return false;
    const Bytes payload = jsonb_payload(value_at, value);
    if (value.type == kJsonbString && !utf8_text(payload)) return false;
    if (value.type == kJsonbReal && !std::isfinite(std::bit_cast<double>(load_u64(payload.data())))) return false;
    at += value.size();
    if (!first && !(previous_listed && next_listed) && !(previous < name)) return false;
    previous_listed = next_listed;
    if (!next_listed) {
      while (k < keys.size() && keys[k] < name) ++k;
      previous_listed = k < keys.size() && keys[k] == name;
    }
    if (previous_listed) {
      found[k] = {value.type, payload};
      out[k] = &found[k];
      ++k;
    }
    previous = name;
  }
  return true;
}

namespace {

// The number of values in a container's payload, so that its vector is
// allocated once. Stops at a malformed header, which decoding then reports.
size_t count_values(Bytes payload) {
  size_t n = 0;
  for (size_t at = 0; at < payload.size(); ++n) {
    auto h = read_header(payload.subspan(at));
    if (!h) break;
    at += h->size();
  }
  return n;
}

// A string payload, checked for UTF-8, copied into `out`. With a cancel flag
// the copy is made in chunks that test it. Keys and short values are mostly
// ASCII: the inlined word test passes them without the full check's call.
Result<void, SqlError> read_string(Bytes payload, CancelProbe& probe, std::string& out) {
  if (!utf8_text(payload)) return fail(format_error("JSONB string not UTF-8"));
  if (probe.has_flag()) {
    out = DZ_TRY(json_bytes_to_string(payload, probe.flag()));
  } else {
    out.assign(as_chars(payload));
  }
  return {};
}

// Decodes the value at `pos` into `out` (built in place, so containers do
// not move their elements on the way up) and advances `pos` past it.
Result<void, SqlError> decode_at(Bytes bytes, size_t& pos, CancelProbe& probe, int depth, JsonValue& out) {
  DZ_CHECK(probe.step());
  Bytes here = bytes.subspan(pos);
  const JsonbHeader h = DZ_TRY(read_header(here));
  Bytes payload = jsonb_payload(here, h);
  switch (h.type) {
    case kJsonbNull: out = JsonValue(); break;
    case kJsonbTrue: out = JsonValue::boolean(true); break;
    case kJsonbFalse: out = JsonValue::boolean(false); break;
    case kJsonbInteger: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(load_u64(payload.data())));
      out.emplace_number_text().assign(digits, end.ptr);
      break;
    }
    case kJsonbReal: {
      double d = std::bit_cast<double>(load_u64(payload.data()));
      if (!std::isfinite(d)) return fail(format_error("non-finite JSONB number"));
      out.emplace_number_text() = jsonb_real_text(d);
      break;
    }
    case kJsonbString: DZ_CHECK(read_string(payload, probe, out.emplace_string())); break;
    case kJsonbArray: {
      if (depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
      json::JsonArray items;
      items.reserve(count_values(payload));
      size_t inner = 0;
      while (inner < payload.size()) DZ_CHECK(decode_at(payload, inner, probe, depth + 1, items.emplace_back()));
      out = JsonValue::array(std::move(items));
      break;
    }
    default: {  // object
      if (depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
      std::vector<json::JsonMember> members;
      members.reserve(count_values(payload) / 2);
      size_t inner = 0;
      JsonValue key;
      while (inner < payload.size()) {
        if ((payload[inner] >> 4) == kJsonbString) {
          // The usual key, read straight into its member.
          DZ_CHECK(probe.step());
          Bytes at = payload.subspan(inner);
          const JsonbHeader kh = DZ_TRY(read_header(at));
          json::JsonMember& member = members.emplace_back();
          DZ_CHECK(read_string(jsonb_payload(at, kh), probe, member.first));
          inner += kh.size();
        } else {
          DZ_CHECK(decode_at(payload, inner, probe, depth + 1, key));
          if (!key.is_string()) return fail(format_error("JSONB object key not string"));
          members.emplace_back(std::move(key.as_string()), JsonValue());
        }
        DZ_CHECK(decode_at(payload, inner, probe, depth + 1, members.back().second));
      }
      out = JsonValue::object(json::JsonObject::from_members(std::move(members)));
      break;
    }
  }
  pos += h.size();
  return {};
}

}  // namespace

Result<JsonValue, SqlError> jsonb_decode_value(Bytes bytes, size_t& pos, CancelProbe& probe) {
  JsonValue v;
  DZ_CHECK(decode_at(bytes, pos, probe, 0, v));
  return v;
}

Result<JsonValue, SqlError> jsonb_decode(Bytes bytes, CancelProbe& probe) {
  size_t pos = 0;
  JsonValue v;
  DZ_CHECK(decode_at(bytes, pos, probe, 0, v));
  if (pos != bytes.size()) return fail(format_error("trailing bytes in JSONB"));
  return v;
}

Result<JsonValue, SqlError> jsonb_decode(Bytes bytes) {
  CancelProbe none;
  return jsonb_decode(bytes, none);
}

namespace {

// Writes the shortest header for (type, length) into `out`; returns its size.
size_t header_bytes(uint8_t type, uint64_t length, uint8_t* out) {
  const uint8_t tag = static_cast<uint8_t>(type << 4);
  if (length < 12) {
    out[0] = static_cast<uint8_t>(tag | length);
    return 1;
  }
  if (length <= 0xFF) {
    out[0] = tag | 12;
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[0] = tag | 13;
    store_u16(out + 1, static_cast<uint16_t>(length));
    return 3;
  }
  if (length <= 0xFFFFFFFFull) {
    out[0] = tag | 14;
    store_u32(out + 1, static_cast<uint32_t>(length));
    return 5;
  }
  out[0] = tag | 15;
  store_u64(out + 1, length);
  return 9;
}

}  // namespace

void jsonb_write_header(uint8_t type, uint64_t length, std::vector<uint8_t>& out) {
  uint8_t buf[9];
  size_t n = header_bytes(type, length, buf);
  out.insert(out.end(), buf, buf + n);
}

namespace {

constexpr size_t kMaxHeader = 9;

// Encodes straight into `out`. A container's payload is written after room
// for the longest header, then moved down behind its actual header, so no
// temporary buffers are needed.
class Encoder {
 public:
  Encoder(std::vector<uint8_t>& out, CancelProbe& probe) : out_(out), probe_(probe) {}

  Result<void, SqlError> encode(const JsonValue& v, int depth) {
    DZ_CHECK(probe_.step());
    switch (v.kind()) {
      case json::JsonKind::Null: out_.push_back(0x00); return {};
      case json::JsonKind::Bool: out_.push_back(v.as_bool() ? 0x10 : 0x20); return {};
      case json::JsonKind::Number: return encode_number(v.number_text());
      case json::JsonKind::String: return encode_string(v.as_string());
      case json::JsonKind::Array: {
        if (depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
        size_t start = open_container();
        for (const JsonValue& e : v.as_array()) DZ_CHECK(encode(e, depth + 1));
        return close_container(kJsonbArray, start);
      }
      case json::JsonKind::Object: {
        if (depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
        DZ_CHECK(probe_.poll());  // entering the object
        DZ_CHECK(probe_.poll());  // keys are kept in order already
        size_t start = open_container();
        for (const json::JsonMember& m : v.as_object()) {
          DZ_CHECK(probe_.step());
          DZ_CHECK(encode_string(m.first));
          DZ_CHECK(encode(m.second, depth + 1));
        }
        return close_container(kJsonbObject, start);
      }
    }
    return {};
  }

 private:
  Result<void, SqlError> encode_number(const std::string& text) {
    if (auto i = json::read_i64_text(text)) {
      out_.push_back(0x30);
      ByteWriter(out_).i64(*i);
      return {};
    }
    auto d = json::read_double_text(text);
    if (!d) return fail(SqlError::invalid_value("unsupported number: " + text));
    out_.push_back(0x40);
    ByteWriter(out_).f64(*d);
    return {};
  }

  Result<void, SqlError> encode_string(std::string_view s) {
    jsonb_write_header(kJsonbString, s.size(), out_);
    DZ_CHECK(probe_.poll_chunks(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return {};
  }

  size_t open_container() {
    size_t start = out_.size();
    out_.resize(start + kMaxHeader);
    return start;
  }

  Result<void, SqlError> close_container(uint8_t type, size_t start) {
    const size_t payload_start = start + kMaxHeader;
    const size_t len = out_.size() - payload_start;
    DZ_CHECK(probe_.poll_chunks(len));
    uint8_t header[kMaxHeader];
    const size_t header_size = header_bytes(type, len, header);
    std::memcpy(out_.data() + start, header, header_size);
    const size_t dest = start + header_size;
    if (dest != payload_start) {
      std::memmove(out_.data() + dest, out_.data() + payload_start, len);
      out_.resize(dest + len);
    }
    return {};
  }

  std::vector<uint8_t>& out_;
  CancelProbe& probe_;
};

}  // namespace

Result<void, SqlError> encode_jsonb_cancellable(const JsonValue& doc, std::vector<uint8_t>& out, CancelProbe& probe) {
  const size_t before = out.size();
  auto done = Encoder(out, probe).encode(doc, 0);
  if (!done) out.resize(before);  // nothing partial is left behind
  return done;
}

Result<void, SqlError> encode_jsonb(const JsonValue& doc, std::vector<uint8_t>& out) {
  CancelProbe none;
  return encode_jsonb_cancellable(doc, out, none);
}

}  // namespace dz::sql
