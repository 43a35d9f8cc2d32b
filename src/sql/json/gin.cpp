#include "sql/json/gin.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/le.hpp"
#include "json/json_number.hpp"
#include "sql/json/json_convert.hpp"

namespace dz::sql {

namespace {

constexpr uint64_t kK = 0xf1357aea2e62a9c5ull;
constexpr uint64_t kS0 = 0x243f6a8885a308d3ull;
constexpr uint64_t kS1 = 0x13198a2e03707344ull;
constexpr uint64_t kP = 0xa4093822299f31d0ull;

uint64_t fold(uint64_t x, uint64_t y) {
  unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

}  // namespace

uint64_t gin_hash64(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t n = bytes.size();
  uint64_t a = kS0, b = kS1;
  if (n <= 16) {
    if (n >= 8) {
      a ^= load_u64(s);
      b ^= load_u64(s + n - 8);
    } else if (n >= 4) {
      a ^= load_u32(s);
      b ^= load_u32(s + n - 4);
    } else if (n >= 1) {
      a ^= s[0];
      b ^= (static_cast<uint64_t>(s[n - 1]) << 8) | s[n / 2];
    }
  } else {
    for (uint64_t o = 0; o < n - 16; o += 16) {
      uint64_t t = fold(a ^ load_u64(s + o), kP ^ load_u64(s + o + 8));
      a = b;
      b = t;
    }
    a ^= load_u64(s + n - 16);
    b ^= load_u64(s + n - 8);
  }
  uint64_t m = fold(a, b) ^ n;
  uint64_t state = n * kK;
  state = (state + m) * kK;
  return std::rotl(state, 26);
}

uint32_t gin_leaf_hash(const json::JsonValue& v) {
  switch (v.kind()) {
    case json::JsonKind::Null: return 1;
    case json::JsonKind::Bool: return v.as_bool() ? 2 : 4;
    case json::JsonKind::String: return gin_hash32(v.as_string());
    case json::JsonKind::Number: {
      const std::string& text = v.number_text();
      uint8_t image[8];
      if (auto i = json::read_i64_text(text)) {
        store_le(image, *i);
      } else if (auto u = json::read_u64_text(text)) {
        store_le(image, *u);
      } else {
        double d = json::read_double_text(text).value_or(0.0);
        if (std::fabs(d) < 9223372036854775808.0 && std::trunc(d) == d) {
          store_le(image, static_cast<int64_t>(d));
        } else {
          store_le(image, std::bit_cast<uint64_t>(d));
        }
      }
      return gin_hash32(std::string_view(reinterpret_cast<const char*>(image), 8));
    }
    default: return 0;  // containers have no leaf hash
  }
}

Result<std::optional<std::string>, SqlError> gin_scalar_text(const json::JsonValue& v, const CancelFlag* flag) {
  CancelProbe probe(flag);
  switch (v.kind()) {
    case json::JsonKind::Null: return std::optional<std::string>("null");
    case json::JsonKind::Bool: return std::optional<std::string>(v.as_bool() ? "true" : "false");
    case json::JsonKind::Number: return std::optional<std::string>(v.number_text());
    case json::JsonKind::String: {
      std::string out;
      DZ_CHECK(probe.append_bytes(out, v.as_string()));
      return std::optional<std::string>(std::move(out));
    }
    default: return std::optional<std::string>();
  }
}

namespace {

bool is_scalar(const json::JsonValue& v) { return !v.is_array() && !v.is_object(); }

// Appends the scalar text of `v` to `key`, copying chunk by chunk.
Result<void, SqlError> append_scalar_text(std::string& key, const json::JsonValue& v, CancelProbe& probe) {
  switch (v.kind()) {
    case json::JsonKind::Null: key += "null"; return {};
    case json::JsonKind::Bool: key += v.as_bool() ? "true" : "false"; return {};
    case json::JsonKind::Number: return probe.append_bytes(key, v.number_text());
    default: return probe.append_bytes(key, v.as_string());
  }
}

// Large keys and strings read the flag before they are used.
Result<void, SqlError> poll_if_large(std::string_view s, CancelProbe& probe) {
  if (s.size() >= kJsonChunkBytes) DZ_CHECK(probe.poll());
  return {};
}

}  // namespace

Result<void, SqlError> gin_keys_ops(const json::JsonValue& node, std::vector<GinKey>& keys, CancelProbe& probe) {
  if (node.is_array()) {
    for (const json::JsonValue& e : node.as_array()) {
      DZ_CHECK(probe.step());
      if (is_scalar(e)) {
        if (e.is_string()) DZ_CHECK(poll_if_large(e.as_string(), probe));
        std::string key(1, '\x03');
        DZ_CHECK(append_scalar_text(key, e, probe));
        keys.push_back(std::move(key));
        if (e.is_string()) DZ_CHECK(poll_if_large(e.as_string(), probe));
      }
      DZ_CHECK(gin_keys_ops(e, keys, probe));
    }
  } else if (node.is_object()) {
    for (const json::JsonMember& m : node.as_object()) {
      DZ_CHECK(probe.step());
      DZ_CHECK(poll_if_large(m.first, probe));
      std::string present(1, '\x01');
      DZ_CHECK(probe.append_bytes(present, m.first));
      keys.push_back(std::move(present));
      if (is_scalar(m.second)) {
        if (m.second.is_string()) DZ_CHECK(poll_if_large(m.second.as_string(), probe));
        std::string key(1, '\x02');
        DZ_CHECK(probe.append_bytes(key, m.first));
        key.push_back('\0');
        DZ_CHECK(append_scalar_text(key, m.second, probe));
        keys.push_back(std::move(key));
        if (m.second.is_string()) DZ_CHECK(poll_if_large(m.second.as_string(), probe));
      }
      DZ_CHECK(gin_keys_ops(m.second, keys, probe));
    }
  }
  return {};
}

Result<void, SqlError> gin_keys_path_ops(const json::JsonValue& node, uint32_t path_hash, std::vector<GinKey>& keys,
                                         CancelProbe& probe) {
  if (node.is_array()) {
    for (const json::JsonValue& e : node.as_array()) {
      DZ_CHECK(probe.step());
      DZ_CHECK(gin_keys_path_ops(e, path_hash, keys, probe));
    }
    return {};
  }
  const uint32_t h1 = std::rotl(path_hash, 1);
  if (node.is_object()) {
    for (const json::JsonMember& m : node.as_object()) {
      DZ_CHECK(probe.step());
      DZ_CHECK(poll_if_large(m.first, probe));
      const uint32_t key_hash = gin_hash32(m.first);
      DZ_CHECK(poll_if_large(m.first, probe));
      DZ_CHECK(gin_keys_path_ops(m.second, key_hash ^ h1, keys, probe));
    }
    return {};
  }
  DZ_CHECK(probe.poll());
  const uint32_t leaf = gin_leaf_hash(node);
  DZ_CHECK(probe.poll());
  std::string key(4, '\0');
  store_u32(reinterpret_cast<uint8_t*>(key.data()), leaf ^ h1);
  keys.push_back(std::move(key));
  return {};
}

Result<std::vector<GinKey>, SqlError> gin_json_keys(const Value& v, GinOpclass opclass, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  std::vector<GinKey> keys;
  if (v.is_null()) {
    DZ_CHECK(probe.poll());
    return keys;
  }
  json::JsonValue doc = DZ_TRY(value_to_json(v, probe));
  if (opclass == GinOpclass::JsonbPathOps) {
    DZ_CHECK(gin_keys_path_ops(doc, 0, keys, probe));
  } else {
    DZ_CHECK(gin_keys_ops(doc, keys, probe));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  DZ_CHECK(probe.poll());
  return keys;
}

}  // namespace dz::sql
