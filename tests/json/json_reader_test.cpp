#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_io.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::json {
namespace {

std::string compact(const JsonValue& v) { return render_json(v, JsonStyle::Compact).value(); }

std::string error_of(std::string_view text) {
  auto r = json_from_str(text);
  return r ? "parsed: " + compact(*r) : r.error().display();
}

// Serves the text in chunks of a fixed size, so that every token can be cut
// at every position.
class ChunkedSource final : public JsonByteSource {
 public:
  ChunkedSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<std::string_view, std::string> next_chunk() override {
    std::string_view out = text_.substr(0, chunk_);
    text_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

struct ErrorCase {
  std::string text;
  std::string want;
};

std::vector<ErrorCase> error_cases() {
  return {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"]", "expected value at line 1 column 1"},
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1, }", "trailing comma at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '[').insert(0, "{\"k\":"), "recursion limit exceeded at line 1 column 132"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
  };
}

TEST(JsonReader, ErrorsNameTheOffendingByte) {
  for (const ErrorCase& c : error_cases()) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

TEST(JsonReader, ChunkBoundariesChangeNothing) {
  // Whatever the refill size, values and error positions are those of the
  // whole text.
  std::vector<std::string> texts = {
      "{\"k\\u00e9y\": [1.5e-3, -0, true, null, \"\\ud83d\\ude00\xc3\xa9\"],\n \"a\" : {\"b\": false}}",
      "[12345678901234567890, 0.000, 1E+7]"};
  for (const ErrorCase& c : error_cases()) texts.push_back(c.text);
  for (const std::string& text : texts) {
    auto whole = json_from_str(text);
    for (size_t chunk : {1, 2, 3, 7}) {
      ChunkedSource src(text, chunk);
      auto part = json_from_source(src);
      ASSERT_EQ(whole.has_value(), part.has_value()) << text;
      if (whole) {
        EXPECT_EQ(*whole, *part) << text;
      } else {
        EXPECT_EQ(whole.error().display(), part.error().display()) << text << " chunk " << chunk;
      }
    }
  }
}

TEST(JsonReader, SourceFailureIsReportedAsItsOwnText) {
  class FailingSource final : public JsonByteSource {
   public:
    Result<std::string_view, std::string> next_chunk() override {
      if (served_++ == 0) return std::string_view("[1, 2");
      return fail(std::string("source broke"));
    }
    int served_ = 0;
  } src;
  auto r = json_from_source(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, JsonErrorCode::Io);
  EXPECT_EQ(r.error().display(), "source broke");
}

TEST(JsonReader, KeepsNumberTextAndNormalisesExponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1E5", "1e+5"},     {"1e5", "1e+5"},     {"1E+5", "1e+5"},
      {"2.50e-3", "2.50e-3"}, {"-0", "-0"},     {"1.50", "1.50"},
      {"0.0", "0.0"},      {"-12.000E-07", "-12.000e-07"},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
  };
  for (const Case& c : cases) {
    auto v = json_from_str(c.in);
    ASSERT_TRUE(v) << c.in;
    ASSERT_TRUE(v->is_number());
    EXPECT_EQ(v->number_text(), c.out);
  }
}

// The verbatim mode keeps every number byte for byte, alone (read across the
// end of the text) and inside an array (read within one chunk), while the
// rest of the grammar is the same reader's.
TEST(JsonReader, VerbatimNumbersKeepTheirBytes) {
  for (const char* n : {"1e3", "1E3", "1E+3", "1e-3", "-0.0e0", "7", "1.0", "9007199254740993.0",
                        "18446744073709551616", "2.50E-07"}) {
    for (const std::string& text : {std::string(n), "[" + std::string(n) + "]", "{\"a\":" + std::string(n) + "}"}) {
      auto v = json_from_str_verbatim(text);
      ASSERT_TRUE(v) << text;
      EXPECT_EQ(compact(*v), text);
    }
  }
  for (const char* bad : {"1e", "1E+", "01", "1.", "[1e3", "1e3 x"}) {
    auto verbatim = json_from_str_verbatim(bad);
    auto normal = json_from_str(bad);
    ASSERT_FALSE(verbatim) << bad;
    ASSERT_FALSE(normal) << bad;
    EXPECT_EQ(verbatim.error().display(), normal.error().display()) << bad;
  }
}

TEST(JsonReader, ObjectsSortKeysByBytesAndKeepTheLastDuplicate) {
  auto v = json_from_str("{\"b\":1, \"a\":[1, 2], \"\xc3\xa9\":0, \"ab\":3, \"\":4, \"a\":{\"x\":1,\"x\":2}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), "{\"\":4,\"a\":{\"x\":2},\"ab\":3,\"b\":1,\"\xc3\xa9\":0}");
  EXPECT_EQ(compact(json_from_str("{\"b\":1, \"a\":[1, 2]}").value()), "{\"a\":[1,2],\"b\":1}");
}

TEST(JsonReader, StringsDecodeEveryEscape) {
  auto v = json_from_str("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\\ud83d\\ude00\\u0000x\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\0x", 20));
}

TEST(JsonReader, DepthLimitAndWhitespace) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json_from_str(deep));
  EXPECT_TRUE(json_from_str(" \t\r\n[1,2] \n\t\r "));
  std::string mixed;
  for (int i = 0; i < 63; ++i) mixed += "{\"a\":[";
  mixed += "{}";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  EXPECT_TRUE(json_from_str(mixed));
  EXPECT_EQ(error_of("{\"a\":" + mixed + "}"), "recursion limit exceeded at line 1 column 384");
}

TEST(JsonReader, NumberFromTextAcceptsOnlyOneNumber) {
  EXPECT_EQ(json_number_from_text(" 12.5\n")->number_text(), "12.5");
  EXPECT_EQ(json_number_from_text("1E5")->number_text(), "1e+5");
  EXPECT_EQ(json_number_from_text("-0")->number_text(), "-0");
  for (const char* bad : {"", " ", "-", "abc", "1 2", "[1]", "\"1\"", "01", "1.", "+1", ".5", "1x", "NaN"}) {
    EXPECT_FALSE(json_number_from_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace dz::json
