#include "sql/encoding/key_codec.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::sql {

namespace {

SqlError bad(const char* text) { return SqlError::invalid_value(text); }

void append_be64_tail(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  uint8_t buf[8];
  store_be64(buf, v);
  out.insert(out.end(), buf + 8 - n, buf + 8);
}

void encode_real(std::vector<uint8_t>& out, double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  bits = (bits >> 63) ? ~bits : bits ^ (1ULL << 63);
  out.push_back(static_cast<uint8_t>(KeyTag::Real));
  append_be64_tail(out, bits, 8);
}

void encode_interval(std::vector<uint8_t>& out, const Interval& iv) {
  uint8_t buf[17];
  buf[0] = static_cast<uint8_t>(KeyTag::Interval);
  store_be32(buf + 1, static_cast<uint32_t>(iv.months) ^ 0x80000000u);
  store_be32(buf + 5, static_cast<uint32_t>(iv.days) ^ 0x80000000u);
  store_be64(buf + 9, static_cast<uint64_t>(iv.micros) ^ (1ULL << 63));
  out.insert(out.end(), buf, buf + 17);
}

// The bytes up to the terminator, unescaped. When the payload holds no
// escaped zero the result is a view of the input and `scratch` is untouched.
struct Unescaped {
  std::span<const uint8_t> bytes;
  size_t used;
};

Result<Unescaped, SqlError> unescape(std::span<const uint8_t> in, std::vector<uint8_t>& scratch) {
  const uint8_t* base = in.data();
  const size_t n = in.size();
  size_t i = 0;
  bool copying = false;
  while (true) {
    const void* z = i < n ? std::memchr(base + i, 0, n - i) : nullptr;
    if (z == nullptr) return fail(bad("unterminated null-escaped string"));
    size_t at = static_cast<size_t>(static_cast<const uint8_t*>(z) - base);
    bool escaped = at + 1 < n && base[at + 1] == 0xFF;
    if (!escaped && !copying) return Unescaped{{base, at}, at + 1};
    if (!copying) {
      scratch.clear();
      copying = true;
    }
    scratch.insert(scratch.end(), base + i, base + at);
    if (!escaped) return Unescaped{{scratch.data(), scratch.size()}, at + 1};
    scratch.push_back(0);
    i = at + 2;
  }
}

Result<KeyDecoded<Value>, SqlError> decode_one(std::span<const uint8_t> b);

Result<Value, SqlError> decode_array_payload(std::span<const uint8_t> payload) {
  std::vector<Value> elems;
  size_t pos = 0;
  while (pos < payload.size()) {
    auto r = decode_one(payload.subspan(pos));
    if (!r) return fail(std::move(r).error());
    elems.push_back(std::move(r->value));
    pos += r->used;
  }
  return Value::array(std::move(elems));
}

Result<Value, SqlError> decode_vector_payload(std::span<const uint8_t> p) {
  if (p.size() < 2) return fail(bad("truncated vector key"));
  size_t d = load_u16(p.data());
  if (p.size() != 2 + 4 * d) return fail(bad("truncated vector key"));
  std::vector<float> floats(d);
  if (d != 0) std::memcpy(floats.data(), p.data() + 2, 4 * d);
  return shared_f32_from_vec(std::move(floats));
}

Result<KeyDecoded<Value>, SqlError> decode_one(std::span<const uint8_t> b) {
  if (b.empty()) return fail(bad("empty key data"));
  const uint8_t tag = b[0];
  auto rest = b.subspan(1);
  auto integer_as = [&](auto make) -> Result<KeyDecoded<Value>, SqlError> {
    auto r = decode_key_integer(rest);
    if (!r) return fail(std::move(r).error());
    return KeyDecoded<Value>{make(r->value), r->used + 1};
  };
  switch (tag) {
    case 0x00: return KeyDecoded<Value>{Value(), 1};
    case 0x01: case 0x02: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: {
      std::vector<uint8_t> scratch;
      auto u = unescape(rest, scratch);
      if (!u) return fail(std::move(u).error());
      const size_t used = u->used + 1;
      auto p = u->bytes;
      switch (tag) {
        case 0x01: return KeyDecoded<Value>{Value::blob(p), used};
        case 0x02:
          if (!utf8_valid(p)) return fail(bad("invalid UTF-8 in key"));
          return KeyDecoded<Value>{Value::of_bytes(ValueKind::Text, p.data(), p.size()), used};
        case 0x0A:
          if (!utf8_valid(p)) return fail(bad("invalid UTF-8 in JSON key"));
          return KeyDecoded<Value>{Value::of_bytes(ValueKind::Json, p.data(), p.size()), used};
        case 0x0B: return KeyDecoded<Value>{Value::jsonb(p), used};
        case 0x0C: return KeyDecoded<Value>{Value::tsvector(p), used};
        case 0x0D: return KeyDecoded<Value>{Value::tsquery(p), used};
        case 0x0E: {
          auto v = decode_array_payload(p);
          if (!v) return fail(std::move(v).error());
          return KeyDecoded<Value>{std::move(*v), used};
        }
        default: {
          auto v = decode_vector_payload(p);
          if (!v) return fail(std::move(v).error());
          return KeyDecoded<Value>{std::move(*v), used};
        }
      }
    }
    case 0x03:
      if (b.size() < 2) return fail(bad("truncated boolean"));
      return KeyDecoded<Value>{Value::boolean(b[1] != 0), 2};
    case 0x04: return integer_as([](int64_t v) { return Value::integer(v); });
    case 0x06: return integer_as([](int64_t v) { return Value::time(v); });
    case 0x08: return integer_as([](int64_t v) { return Value::timestamp(v); });
    case 0x07:
      return integer_as([](int64_t v) {
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        return Value::date(static_cast<int32_t>(v));
      });
    case 0x05: {
      if (b.size() < 9) return fail(bad("truncated real"));
      uint64_t bits = load_be64(b.data() + 1);
      bits = (bits >> 63) ? bits & ~(1ULL << 63) : ~bits;
      return KeyDecoded<Value>{Value::real(std::bit_cast<double>(bits)), 9};
    }
    case 0x09: {
      if (b.size() < 17) return fail(bad("truncated interval"));
      Interval iv;
      iv.months = static_cast<int32_t>(load_be32(b.data() + 1) ^ 0x80000000u);
      iv.days = static_cast<int32_t>(load_be32(b.data() + 5) ^ 0x80000000u);
      iv.micros = static_cast<int64_t>(load_be64(b.data() + 9) ^ (1ULL << 63));
      return KeyDecoded<Value>{Value::interval(iv), 17};
    }
    default: return fail(SqlError::invalid_value("unknown key tag: " + std::to_string(tag)));
  }
}

}  // namespace

void encode_key_integer(std::vector<uint8_t>& out, uint8_t tag, int64_t v) {
  // Built whole and appended once: a fresh key (a point probe's) then
  // grows by one allocation rather than one per push.
  uint8_t buf[10];
  buf[0] = tag;
  if (v == 0) {
    buf[1] = 0x80;
    out.insert(out.end(), buf, buf + 2);
    return;
  }
  // Positive values store their significant big-endian bytes after 0x80 + n;
  // negative ones the complement of their magnitude's after 0x80 - n.
  const uint64_t m = v > 0 ? static_cast<uint64_t>(v) : 0 - static_cast<uint64_t>(v);  // 2^63 for the minimum
  const size_t n = (64 - std::countl_zero(m) + 7) / 8;
  buf[1] = static_cast<uint8_t>(v > 0 ? 0x80 + n : 0x80 - n);
  store_be64(buf + 2, v > 0 ? m : ~m);
  std::memmove(buf + 2, buf + 10 - n, n);
  out.insert(out.end(), buf, buf + 2 + n);
}

void encode_escaped_bytes(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> bytes) {
  out.push_back(tag);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left != 0) {
    const void* z = std::memchr(p, 0, left);
    if (z == nullptr) {
      out.insert(out.end(), p, p + left);
      break;
    }
    size_t run = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
    out.insert(out.end(), p, p + run);
    out.push_back(0x00);
    out.push_back(0xFF);
    p += run + 1;
    left -= run + 1;
  }
  out.push_back(0x00);
}

void encode_key_value(std::vector<uint8_t>& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: out.push_back(0x00); return;
    case ValueKind::Boolean:
      out.push_back(static_cast<uint8_t>(KeyTag::Boolean));
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case ValueKind::Integer: encode_key_integer(out, static_cast<uint8_t>(KeyTag::Integer), v.as_integer()); return;
    case ValueKind::Time: encode_key_integer(out, static_cast<uint8_t>(KeyTag::Time), v.as_time()); return;
    case ValueKind::Date: encode_key_integer(out, static_cast<uint8_t>(KeyTag::Date), v.as_date()); return;
    case ValueKind::Timestamp:
      encode_key_integer(out, static_cast<uint8_t>(KeyTag::Timestamp), v.as_timestamp());
      return;
    case ValueKind::Real: encode_real(out, v.as_real()); return;
    case ValueKind::Interval: encode_interval(out, v.as_interval()); return;
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: encode_escaped_bytes(out, key_tag_of(v.kind()), v.as_bytes()); return;
    case ValueKind::Array: {
      std::vector<uint8_t> inner;
      for (const Value& e : v.as_array()) encode_key_value(inner, e);
      encode_escaped_bytes(out, static_cast<uint8_t>(KeyTag::Array), inner);
      return;
    }
    case ValueKind::Vector: {
      // The dimension field is 16 bits wide; VECTOR columns declare at most
      // 65535 dimensions, and coercion to the column type enforces it.
      auto f = v.as_vector();
      std::vector<uint8_t> inner(2 + 4 * f.size());
      store_u16(inner.data(), static_cast<uint16_t>(f.size()));
      if (!f.empty()) std::memcpy(inner.data() + 2, f.data(), 4 * f.size());
      encode_escaped_bytes(out, static_cast<uint8_t>(KeyTag::Vector), inner);
      return;
    }
  }
}

std::vector<uint8_t> encode_key(std::span<const Value> values) {
  std::vector<uint8_t> out;
  for (const Value& v : values) encode_key_value(out, v);
  return out;
}

Result<size_t, SqlError> skip_key_value(std::span<const uint8_t> b) {
  if (b.empty()) return fail(bad("empty key data"));
  const uint8_t tag = b[0];
  const auto rest = b.subspan(1);
  switch (tag) {
    case 0x00: return size_t{1};
    case 0x03:
      if (b.size() < 2) return fail(bad("truncated boolean"));
      return size_t{2};
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x08: {
      auto r = decode_key_integer(rest);
      if (!r) return fail(std::move(r).error());
      return r->used + 1;
    }
    case 0x05:
      if (b.size() < 9) return fail(bad("truncated real"));
      return size_t{9};
    case 0x09:
      if (b.size() < 17) return fail(bad("truncated interval"));
      return size_t{17};
    default: break;
  }
  if (tag > 0x0F) return fail(SqlError::invalid_value("unknown key tag: " + std::to_string(tag)));
  // Byte strings: a zero followed by 0xFF is an escaped zero; any other zero
  // ends the value.
  size_t i = 0;
  while (true) {
    const void* z = i < rest.size() ? std::memchr(rest.data() + i, 0, rest.size() - i) : nullptr;
    if (z == nullptr) return fail(bad("unterminated null-escaped string"));
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(z) - rest.data());
    if (at + 1 < rest.size() && rest[at + 1] == 0xFF) {
      i = at + 2;
      continue;
    }
    return at + 2;
  }
}

Result<KeyDecoded<int64_t>, SqlError> decode_key_integer(std::span<const uint8_t> b) {
  if (b.empty()) return fail(bad("truncated integer"));
  const uint8_t h = b[0];
  if (h < 0x78 || h > 0x88) return fail(bad("invalid integer width"));
  if (h == 0x80) return KeyDecoded<int64_t>{0, 1};
  auto read_be = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[1 + i];
    return v;
  };
  if (h < 0x80) {
    size_t n = 0x80 - h;
    if (b.size() - 1 < n) return fail(bad("truncated negative integer"));
    uint64_t m = ~read_be(n);
    if (n < 8) m &= (1ULL << (8 * n)) - 1;
    if (m > (1ULL << 63)) return fail(bad("negative integer out of range"));
    return KeyDecoded<int64_t>{static_cast<int64_t>(0 - m), n + 1};
  }
  size_t n = h - 0x80;
  if (b.size() - 1 < n) return fail(bad("truncated positive integer"));
  if (n == 8 && (b[1] & 0x80) != 0) return fail(bad("positive integer out of range"));
  return KeyDecoded<int64_t>{static_cast<int64_t>(read_be(n)), n + 1};
}

Result<KeyDecoded<std::vector<uint8_t>>, SqlError> decode_escaped_bytes(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> scratch;
  auto u = unescape(bytes, scratch);
  if (!u) return fail(std::move(u).error());
  if (u->bytes.data() == scratch.data()) {
    scratch.resize(u->bytes.size());
    return KeyDecoded<std::vector<uint8_t>>{std::move(scratch), u->used};
  }
  return KeyDecoded<std::vector<uint8_t>>{std::vector<uint8_t>(u->bytes.begin(), u->bytes.end()), u->used};
}

Result<KeyDecoded<Value>, SqlError> decode_key_value(std::span<const uint8_t> key) { return decode_one(key); }

Result<std::vector<Value>, SqlError> decode_key(std::span<const uint8_t> key, size_t count) {
  std::vector<Value> out;
  out.reserve(count);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    auto r = decode_one(key.subspan(pos));
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r->value));
    pos += r->used;
  }
  return out;
}

}  // namespace dz::sql
