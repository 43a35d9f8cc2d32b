// Seeded random documents written as text in many equivalent ways (spacing,
// escapes, exponent spellings, repeated keys), each generated together with
// the value it must read as.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/chacha.hpp"
#include "json/json_io.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::json {
namespace {

class DocGen {
 public:
  explicit DocGen(uint64_t seed) : rng_(ChaCha12Rng::from_u64(seed)) {}

  // Appends the text of a random value to `text` and returns that value.
  JsonValue value(std::string& text, int depth) {
    space(text);
    uint32_t pick = below(depth >= 12 ? 6 : 8);
    JsonValue v;
    switch (pick) {
      case 0: text += "null"; break;
      case 1: text += "true"; v = JsonValue::boolean(true); break;
      case 2: text += "false"; v = JsonValue::boolean(false); break;
      case 3: v = integer(text); break;
      case 4: v = real(text); break;
      case 5: v = JsonValue::string(string(text)); break;
      case 6: v = array(text, depth + 1); break;
      default: v = object(text, depth + 1); break;
    }
    space(text);
    return v;
  }

 private:
  uint32_t below(uint32_t n) { return rng_.next_below(n); }

  void space(std::string& text) {
    static const char kSpace[] = " \t\r\n";
    while (below(4) == 0) text.push_back(kSpace[below(4)]);
  }

  void digits(std::string& out, uint32_t max_len, bool leading_zero_ok) {
    uint32_t n = 1 + below(max_len);
    for (uint32_t i = 0; i < n; ++i) {
      char d = static_cast<char>('0' + below(10));
      if (i == 0 && !leading_zero_ok && n > 1 && d == '0') d = '7';
      out.push_back(d);
    }
  }

  JsonValue integer(std::string& text) {
    std::string t;
    if (below(2)) t.push_back('-');
    digits(t, below(4) == 0 ? 25 : 6, false);
    text += t;
    return JsonValue::number_from_valid_text(t);
  }

  JsonValue real(std::string& text) {
    std::string kept;
    if (below(2)) kept.push_back('-');
    digits(kept, 4, false);
    std::string written = kept;
    if (below(3)) {
      kept.push_back('.');
      digits(kept, 5, true);
      written = kept;
    }
    if (below(2)) {
      written.push_back(below(2) ? 'e' : 'E');
      kept.push_back('e');
      uint32_t sign = below(3);
      if (sign == 1) written.push_back('+');
      if (sign == 2) written.push_back('-');
      kept.push_back(sign == 2 ? '-' : '+');
      std::string exp;
      digits(exp, 3, true);
      written += exp;
      kept += exp;
    }
    text += written;
    return JsonValue::number_from_valid_text(kept);
  }

  std::string string(std::string& text) {
    static const char* const kPieces[] = {
        "a", "Z", " ", "\"", "\\", "/", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1f", "\x7f",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"};
    std::string value;
    text.push_back('"');
    uint32_t n = below(8);
    for (uint32_t i = 0; i < n; ++i) {
      bool nul = below(12) == 0;
      std::string piece = nul ? std::string(1, '\0') : kPieces[below(std::size(kPieces))];
      value += piece;
      text += spelled(piece);
    }
    text.push_back('"');
    return value;
  }

  // One character as it may appear inside a JSON string literal.
  std::string spelled(const std::string& c) {
    unsigned char b = static_cast<unsigned char>(c[0]);
    bool must_escape = b < 0x20 || b == '"' || b == '\\';
    if (!must_escape && below(3)) return c;
    static const std::pair<char, const char*> kShort[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"},
                                                          {'\b', "\\b"}, {'\t', "\\t"},  {'\n', "\\n"},
                                                          {'\f', "\\f"}, {'\r', "\\r"}};
    if (below(2)) {
      for (auto& [ch, esc] : kShort) {
        if (c.size() == 1 && c[0] == ch) return esc;
      }
    }
    uint32_t cp = decode(c);
    char buf[16];
    const char* fmt = below(2) ? "\\u%04x" : "\\u%04X";
    if (cp < 0x10000) {
      snprintf(buf, sizeof buf, fmt, cp);
      return buf;
    }
    uint32_t v = cp - 0x10000;
    std::string out;
    snprintf(buf, sizeof buf, fmt, 0xD800 + (v >> 10));
    out += buf;
    snprintf(buf, sizeof buf, fmt, 0xDC00 + (v & 0x3FF));
    out += buf;
    return out;
  }

  static uint32_t decode(const std::string& c) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(c[i])); };
    if (c.size() == 1) return b(0);
    if (c.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (c.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }

  JsonValue array(std::string& text, int depth) {
    text.push_back('[');
    JsonArray items;
    uint32_t n = below(5);
    for (uint32_t i = 0; i < n; ++i) {
      if (i) text.push_back(',');
      items.push_back(value(text, depth));
    }
    space(text);
    text.push_back(']');
    return JsonValue::array(std::move(items));
  }

  JsonValue object(std::string& text, int depth) {
    // Keys as lists of characters, few enough to repeat often.
    static const std::vector<std::vector<std::string>> kKeys = {
        {"a"}, {"b"}, {"a", "b"}, {}, {"\xc3\xa9"}, {"k", "\"", "q"}, {"\x01"}};
    text.push_back('{');
    JsonObject members;
    uint32_t n = below(5);
    for (uint32_t i = 0; i < n; ++i) {
      if (i) text.push_back(',');
      space(text);
      const auto& chars = kKeys[below(static_cast<uint32_t>(kKeys.size()))];
      std::string key;
      text.push_back('"');
      for (const std::string& c : chars) {
        key += c;
        text += spelled(c);
      }
      text.push_back('"');
      space(text);
      text.push_back(':');
      members.set(key, value(text, depth));  // a repeated key keeps the last value
    }
    space(text);
    text.push_back('}');
    return JsonValue::object(std::move(members));
  }

  ChaCha12Rng rng_;
};

class RandomChunks final : public JsonByteSource {
 public:
  RandomChunks(std::string_view text, uint64_t seed) : text_(text), rng_(ChaCha12Rng::from_u64(seed)) {}
  Result<std::string_view, std::string> next_chunk() override {
    std::string_view out = text_.substr(0, 1 + rng_.next_below(40));
    text_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view text_;
  ChaCha12Rng rng_;
};

TEST(JsonModel, RandomDocumentsReadAsGeneratedAndSurviveRendering) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    DocGen gen(seed);
    std::string text;
    JsonValue want = gen.value(text, 0);

    auto got = json_from_str(text);
    ASSERT_TRUE(got) << "seed " << seed << ": " << got.error().display() << "\n" << text;
    ASSERT_EQ(*got, want) << "seed " << seed << "\n" << text;

    RandomChunks chunks(text, seed);
    auto chunked = json_from_source(chunks);
    ASSERT_TRUE(chunked) << "seed " << seed;
    EXPECT_EQ(*chunked, want) << "seed " << seed;

    std::string compact = render_json(want).value();
    auto reread = json_from_str(compact);
    ASSERT_TRUE(reread) << compact;
    EXPECT_EQ(*reread, want) << "seed " << seed;
    EXPECT_EQ(render_json(*reread).value(), compact);

    std::string pretty = render_json(want, JsonStyle::Pretty).value();
    auto from_pretty = json_from_str(pretty);
    ASSERT_TRUE(from_pretty) << pretty;
    EXPECT_EQ(*from_pretty, want) << "seed " << seed;
  }
}

}  // namespace
}  // namespace dz::json
