#include "json/json_writer.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "json/json_io.hpp"
#include "json/json_value.hpp"

namespace dz::json {

namespace {

// Copies n bytes; pieces of up to sixteen bytes (most keys, numbers and
// punctuation) by two overlapping fixed-size moves instead of a call.
inline void copy_bytes(char* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Output into a string: cannot fail. Pieces gather in a local buffer that
// is appended to the string when full and when the writer ends, so that the
// many small pieces of a document cost a copy each rather than an append.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  ~StringOut() { flush(); }
  StringOut(const StringOut&) = delete;
  StringOut& operator=(const StringOut&) = delete;

  bool put(std::string_view bytes) {
    if (!reserve(bytes.size())) {
      out_.append(bytes);
      return true;
    }
    copy_bytes(cursor(), bytes.data(), bytes.size());
    advance(bytes.size());
    return true;
  }
  bool put_char(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
    return true;
  }
  std::string take_message() { return {}; }

  // Makes room for n more bytes at cursor(); false when n is more than the
  // buffer holds (what was buffered has then been flushed).
  bool reserve(size_t n) { return n <= sizeof buf_ - used_ || flush_for(n); }
  char* cursor() { return buf_ + used_; }
  void advance(size_t n) { used_ += n; }

 private:
  [[gnu::noinline]] bool flush_for(size_t n) {
    flush();
    return n <= sizeof buf_;
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  std::string& out_;
  size_t used_ = 0;
  char buf_[4096];
};

// Output through a caller's sink, keeping its failure text.
struct SinkOut {
  JsonByteSink& sink;
  std::string message;
  bool put(std::string_view bytes) {
    auto r = sink.write(bytes);
    if (r) return true;
    message = std::move(r).error();
    return false;
  }
  bool put_char(char c) { return put(std::string_view(&c, 1)); }
  std::string take_message() { return std::move(message); }
};

constexpr char kHex[] = "0123456789abcdef";

// The escape of a byte that cannot be written as itself, or empty.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  if (c >= 0x20) return {};
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0xF];
  return std::string_view(buf, 6);
}

// Bytes that are written escaped: controls, the double quote, the backslash.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[static_cast<size_t>(c)] = true;
  escaped['"'] = escaped['\\'] = true;
  return escaped;
}();

// One flag bit per byte of the word (little-endian) that needs an escape.
// Borrows in the subtractions only flag bytes above a rightly flagged one,
// so the lowest flag is exact.
constexpr uint64_t escape_flags(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto zero_bytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
}

// The position of the first byte of s at or after i that needs an escape, or
// s.size(). A word at a time: most strings have none.
size_t next_escape(std::string_view s, size_t i) {
  const size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    auto first_in = [](uint64_t flags) { return static_cast<size_t>(std::countr_zero(flags) >> 3); };
    if (n - i >= 8) {
      auto flags_at = [&](size_t at) {
        uint64_t w;
        std::memcpy(&w, s.data() + at, 8);
        return escape_flags(w);
      };
      for (; n - i >= 8; i += 8) {
        if (uint64_t f = flags_at(i)) return i + first_in(f);
      }
      if (i == n) return n;
      // The last eight bytes: those before i among them are known clean.
      uint64_t f = flags_at(n - 8);
      return f != 0 ? n - 8 + first_in(f) : n;
    }
    // Fewer than eight bytes: gathered into one word from two overlapping
    // loads. The zero bytes above them are flagged and masked off; their
    // borrows only reach upwards.
    const size_t left = n - i;
    if (left == 0) return n;
    const char* p = s.data() + i;
    uint64_t w;
    if (left >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + left - 4, 4);
      w = lo | static_cast<uint64_t>(hi) << (8 * (left - 4));
    } else if (left >= 2) {
      uint16_t lo, hi;
      std::memcpy(&lo, p, 2);
      std::memcpy(&hi, p + left - 2, 2);
      w = lo | static_cast<uint64_t>(hi) << (8 * (left - 2));
    } else {
      w = static_cast<unsigned char>(*p);
    }
    uint64_t f = escape_flags(w) & ((uint64_t{1} << (8 * left)) - 1);
    return f != 0 ? i + first_in(f) : n;
  }
  while (i < n && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Writes s quoted, escaping from its first byte that needs it, `first`.
template <class Out>
bool put_escaped_string(Out& out, std::string_view s, size_t first) {
  if (!out.put_char('"')) return false;
  size_t run = 0;
  char buf[6];
  for (size_t i = first; i < s.size(); i = next_escape(s, i + 1)) {
    std::string_view esc = escape_of(static_cast<unsigned char>(s[i]), buf);
    if (i > run && !out.put(s.substr(run, i - run))) return false;
    if (!out.put(esc)) return false;
    run = i + 1;
  }
  if (s.size() > run && !out.put(s.substr(run))) return false;
  return out.put_char('"');
}

template <class Out>
bool put_json_string(Out& out, std::string_view s) {
  return put_escaped_string(out, s, next_escape(s, 0));
}

// A member's key and the colon after it (with a space when pretty).
template <class Out>
bool put_json_key(Out& out, std::string_view key, bool pretty) {
  return put_json_string(out, key) && (pretty ? out.put(": ") : out.put_char(':'));
}

// Into a string, a string without escapes is written as one piece, with the
// byte that follows it when there is one (0 for none).
bool put_plain_string(StringOut& out, std::string_view s, char after) {
  const size_t first = next_escape(s, 0);
  const size_t size = s.size() + 2 + (after != 0);
  if (first < s.size() || !out.reserve(size)) {
    return put_escaped_string(out, s, first) && (after == 0 || out.put_char(after));
  }
  char* at = out.cursor();
  at[0] = '"';
  copy_bytes(at + 1, s.data(), s.size());
  at[s.size() + 1] = '"';
  if (after != 0) at[s.size() + 2] = after;
  out.advance(size);
  return true;
}

bool put_json_string(StringOut& out, std::string_view s) { return put_plain_string(out, s, 0); }

bool put_json_key(StringOut& out, std::string_view key, bool pretty) {
  if (pretty) return put_plain_string(out, key, 0) && out.put(": ");
  return put_plain_string(out, key, ':');
}

template <class Out>
class Writer {
 public:
  Writer(Out& out, JsonStyle style) : out_(out), pretty_(style == JsonStyle::Pretty) {}

  Result<void, JsonWriteError> run(const JsonValue& v) {
    if (write_value(v, 0)) return {};
    if (too_deep_) return fail(JsonWriteError{JsonWriteErrorCode::RecursionLimitExceeded, {}});
    return fail(JsonWriteError{JsonWriteErrorCode::Sink, out_.take_message()});
  }

 private:
  bool put(std::string_view s) { return out_.put(s); }
  bool put_char(char c) { return out_.put_char(c); }

  bool write_string(std::string_view s) { return put_json_string(out_, s); }

  bool newline_indent(int level) {
    indent_.assign(1, '\n');
    indent_.append(static_cast<size_t>(level) * 2, ' ');
    return put(indent_);
  }

  bool write_value(const JsonValue& v, int depth) {
    switch (v.kind()) {
      case JsonKind::Null: return put("null");
      case JsonKind::Bool: return put(v.as_bool() ? "true" : "false");
      case JsonKind::Number: return put(v.number_text());
      case JsonKind::String: return write_string(v.as_string());
      case JsonKind::Array: {
        if (depth + 1 > kMaxJsonDepth) return too_deep();
        const JsonArray& items = v.as_array();
        if (items.empty()) return put("[]");
        if (!put_char('[')) return false;
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0 && !put_char(',')) return false;
          if (pretty_ && !newline_indent(depth + 1)) return false;
          if (!write_value(items[i], depth + 1)) return false;
        }
        if (pretty_ && !newline_indent(depth)) return false;
        return put_char(']');
      }
      case JsonKind::Object: {
        if (depth + 1 > kMaxJsonDepth) return too_deep();
        const JsonObject& members = v.as_object();
        if (members.empty()) return put("{}");
        if (!put_char('{')) return false;
        bool first = true;
        for (const JsonMember& m : members) {
          if (!first && !put_char(',')) return false;
          first = false;
          if (pretty_ && !newline_indent(depth + 1)) return false;
          if (!put_json_key(out_, m.first, pretty_)) return false;
          if (!write_value(m.second, depth + 1)) return false;
        }
        if (pretty_ && !newline_indent(depth)) return false;
        return put_char('}');
      }
    }
    return true;
  }

  bool too_deep() {
    too_deep_ = true;
    return false;
  }

  Out& out_;
  bool pretty_;
  bool too_deep_ = false;
  std::string indent_;
};

}  // namespace

Result<void, JsonWriteError> write_json(const JsonValue& value, JsonByteSink& sink, JsonStyle style) {
  SinkOut out{sink, {}};
  return Writer<SinkOut>(out, style).run(value);
}

Result<void, JsonWriteError> append_json(const JsonValue& value, std::string& out, JsonStyle style) {
  StringOut o(out);
  return Writer<StringOut>(o, style).run(value);
}

Result<std::string, JsonWriteError> render_json(const JsonValue& value, JsonStyle style) {
  std::string out;
  out.reserve(128);
  DZ_CHECK(append_json(value, out, style));
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  StringOut o(out);
  put_json_string(o, s);
}

}  // namespace dz::json
