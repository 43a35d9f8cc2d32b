#include "json/json_writer.hpp"

#include <utility>

#include "json/json_io.hpp"
#include "json/json_value.hpp"

namespace dz::json {

namespace {

// Output straight into a string: cannot fail.
struct StringOut {
  std::string& out;
  bool put(std::string_view bytes) {
    out.append(bytes);
    return true;
  }
  bool put_char(char c) {
    out.push_back(c);
    return true;
  }
  std::string take_message() { return {}; }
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
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <class Out>
bool put_json_string(Out& out, std::string_view s) {
  if (!out.put_char('"')) return false;
  size_t run = 0;
  char buf[6];
  for (size_t i = 0; i < s.size(); ++i) {
    if (!needs_escape(static_cast<unsigned char>(s[i]))) continue;
    std::string_view esc = escape_of(static_cast<unsigned char>(s[i]), buf);
    if (esc.empty()) continue;
    if (i > run && !out.put(s.substr(run, i - run))) return false;
    if (!out.put(esc)) return false;
    run = i + 1;
  }
  if (s.size() > run && !out.put(s.substr(run))) return false;
  return out.put_char('"');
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
          if (!write_string(m.first)) return false;
          if (!(pretty_ ? put(": ") : put_char(':'))) return false;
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
  StringOut o{out};
  return Writer<StringOut>(o, style).run(value);
}

Result<std::string, JsonWriteError> render_json(const JsonValue& value, JsonStyle style) {
  std::string out;
  out.reserve(128);
  DZ_CHECK(append_json(value, out, style));
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  StringOut o{out};
  put_json_string(o, s);
}

}  // namespace dz::json
