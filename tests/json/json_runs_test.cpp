// Long runs of plain string bytes and digits, cut by chunk boundaries and
// broken by special bytes at every position: the reader and the writer take
// such runs several bytes at a time, so every offset within and across those
// steps must give what a byte-by-byte reading gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "json/json_io.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::json {
namespace {

// Serves the text in chunks of a fixed size, each copied into a buffer of
// exactly its size that is freed at the next call: under the address
// sanitizer, reading past a chunk or keeping one too long is caught.
class ChunkedSource final : public JsonByteSource {
 public:
  ChunkedSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<std::string_view, std::string> next_chunk() override {
    std::string_view piece = text_.substr(0, chunk_);
    text_.remove_prefix(piece.size());
    buffer_.reset(new char[piece.size()]);
    std::copy(piece.begin(), piece.end(), buffer_.get());
    return std::string_view(buffer_.get(), piece.size());
  }

 private:
  std::string_view text_;
  size_t chunk_;
  std::unique_ptr<char[]> buffer_;
};

class CollectingSink final : public JsonByteSink {
 public:
  Result<void, std::string> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

constexpr size_t kChunkSizes[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100000};

// A printable byte a string may hold as it is, cycling through all of them
// (space and DEL included).
char plain_byte(size_t i) {
  static const std::string kPlain = [] {
    std::string s;
    for (int c = 0x20; c < 0x80; ++c) {
      if (c != '"' && c != '\\') s.push_back(static_cast<char>(c));
    }
    return s;
  }();
  return kPlain[i % kPlain.size()];
}

// Every chunking reads the text as the whole text does.
void expect_same_in_chunks(const std::string& text) {
  auto whole = json_from_str(text);
  for (size_t chunk : kChunkSizes) {
    ChunkedSource src(text, chunk);
    auto part = json_from_source(src);
    ASSERT_EQ(whole.has_value(), part.has_value()) << text << " chunk " << chunk;
    if (whole) {
      EXPECT_EQ(*whole, *part) << text << " chunk " << chunk;
    } else {
      EXPECT_EQ(whole.error().display(), part.error().display()) << text << " chunk " << chunk;
    }
  }
}

TEST(JsonRuns, StringsAndNumbersReadTheSameWhereverTheyAreCut) {
  struct Special {
    std::string value;    // what the string holds
    std::string written;  // how the text spells it
  };
  const std::vector<Special> specials = {
      {"", ""},                                      // a plain run only
      {"\"", "\\\""},                                // escapes
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"A", "\\u0041"},
      {"\xc3\xa9", "\xc3\xa9"},                      // UTF-8 of two, three and four bytes
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},
  };
  for (const Special& special : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      std::string text = "[";
      JsonArray want;
      for (size_t at = 0; at <= len; ++at) {
        std::string value, written;
        for (size_t i = 0; i < len; ++i) {
          if (i == at) {
            value += special.value;
            written += special.written;
          } else {
            value.push_back(plain_byte(i * 7 + at));
            written.push_back(value.back());
          }
        }
        // A number whose digit runs have every length, in every form.
        std::string digits;
        for (size_t i = 0; i <= at; ++i) digits.push_back(static_cast<char>('1' + (i + len) % 9));
        std::string number_text, number_kept;
        switch (at % 4) {
          case 0: number_text = number_kept = digits; break;
          case 1: number_text = number_kept = "-0." + digits; break;
          case 2:
            number_text = digits + "E" + digits;
            number_kept = digits + "e+" + digits;
            break;
          default:
            number_text = number_kept = "-" + digits + "." + digits + "e-" + digits;
            break;
        }
        text += "\"" + written + "\"," + number_text + (at % 3 == 0 ? " ,\n\t" : ",");
        want.push_back(JsonValue::string(value));
        want.push_back(JsonValue::number_from_valid_text(number_kept));
      }
      text += "{\"" + std::string(len, 'k') + "\":" + std::to_string(len) + "}]";
      JsonObject last;
      last.set(std::string(len, 'k'), JsonValue::from_u64(len));
      want.push_back(JsonValue::object(std::move(last)));

      auto got = json_from_str(text);
      ASSERT_TRUE(got) << got.error().display() << "\n" << text;
      ASSERT_EQ(*got, JsonValue::array(std::move(want))) << text;
      expect_same_in_chunks(text);
    }
  }
}

TEST(JsonRuns, BadBytesInLongRunsAreReportedWhereTheyAre) {
  struct Bad {
    std::string bytes;
    size_t offset;  // of the byte the error names, within `bytes`
    std::string description;
  };
  const std::vector<Bad> bads = {
      {"\x01", 0, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\x1f", 0, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", 0, "invalid UTF-8 in string"},
      {"\x80", 0, "invalid UTF-8 in string"},
      {"\xc3(", 1, "invalid UTF-8 in string"},
      {"\\q", 1, "invalid escape"},
  };
  const std::string prefix = "{\"key\" : [1, \"";
  for (const Bad& bad : bads) {
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string text = prefix;
        for (size_t i = 0; i < at; ++i) text.push_back(plain_byte(i + len));
        text += bad.bytes;
        for (size_t i = at + 1; i < len; ++i) text.push_back(plain_byte(i));
        text += "\"]}";
        const size_t column = prefix.size() + at + bad.offset + 1;
        auto r = json_from_str(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(), bad.description + " at line 1 column " + std::to_string(column)) << text;
        expect_same_in_chunks(text);
      }
    }
  }
}

TEST(JsonRuns, RunsThatReachTheEndOfTheText) {
  for (size_t len = 0; len <= 40; ++len) {
    std::string run;
    for (size_t i = 0; i < len; ++i) run.push_back(plain_byte(i));
    const std::string cut = "\n\"" + run;
    auto r = json_from_str(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "EOF while parsing a string at line 2 column " + std::to_string(len + 1));
    expect_same_in_chunks(cut);

    const std::string digits = "9" + std::string(len, '0');
    for (const std::string& number : {digits, "-" + digits, digits + ".5", "1e" + digits}) {
      auto whole = json_from_str(number);
      ASSERT_TRUE(whole) << number;
      expect_same_in_chunks(number);
      ASSERT_TRUE(json_number_from_text(number)) << number;
      EXPECT_EQ(json_number_from_text(number)->number_text(), whole->number_text());
      auto open = json_from_str("[" + number);
      ASSERT_FALSE(open);
      EXPECT_EQ(open.error().display(), "EOF while parsing a list at line 1 column " + std::to_string(number.size() + 1));
    }
  }
}

// The escaped form, byte by byte.
std::string escaped_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

TEST(JsonRuns, WriterEscapesEveryByteWhereverItIs) {
  const std::string specials[] = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\n",
                                  " ",                  "\x7f", "\xc3\xa9", "/"};
  for (const std::string& special : specials) {
    for (size_t len = 0; len <= 40; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s;
        for (size_t i = 0; i < len; ++i) {
          if (i == at) {
            s += special;
          } else {
            s.push_back(plain_byte(i + at));
          }
        }
        const std::string want = escaped_text(s);
        EXPECT_EQ(render_json(JsonValue::string(s)).value(), want);
        std::string appended = "x";
        append_json_string(appended, s);
        EXPECT_EQ(appended, "x" + want);
        CollectingSink sink;
        ASSERT_TRUE(write_json(JsonValue::string(s), sink, JsonStyle::Compact));
        EXPECT_EQ(sink.text, want);
      }
    }
  }
}

TEST(JsonRuns, WriterOutputLongerThanItsBuffer) {
  // Strings and pieces of every size around a few kilobytes, so that pieces
  // fall across every point where the output is handed on.
  JsonArray items;
  JsonObject members;
  std::string want = "[";
  for (size_t n : {0, 1, 4093, 4094, 4095, 4096, 4097, 8192, 9001, 3, 2000, 2100, 4090}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(i % 97 == 50 ? '\n' : plain_byte(i));
    if (items.size() > 0) want += ",";
    want += escaped_text(s) + "," + std::to_string(n);
    items.push_back(JsonValue::string(s));
    items.push_back(JsonValue::from_u64(n));
    members.set(s, JsonValue::boolean(n % 2 == 0));
    members.set(std::string(n + 1, 'p'), JsonValue::boolean(n % 2 != 0));  // a key without escapes
  }
  want += "]";
  const JsonValue array = JsonValue::array(std::move(items));
  EXPECT_EQ(render_json(array).value(), want);
  std::string appended = "kept:";
  ASSERT_TRUE(append_json(array, appended, JsonStyle::Compact));
  EXPECT_EQ(appended, "kept:" + want);

  const JsonValue object = JsonValue::object(std::move(members));
  std::string object_want = "{";
  for (const JsonMember& m : object.as_object()) {
    if (object_want.size() > 1) object_want += ",";
    object_want += escaped_text(m.first) + ":" + (m.second.as_bool() ? "true" : "false");
  }
  object_want += "}";
  EXPECT_EQ(render_json(object).value(), object_want);
  CollectingSink sink;
  ASSERT_TRUE(write_json(object, sink, JsonStyle::Pretty));
  EXPECT_EQ(sink.text, render_json(object, JsonStyle::Pretty).value());
}

TEST(JsonRuns, RefusedNestingKeepsWhatWasWrittenBeforeIt) {
  JsonValue deep = JsonValue::from_i64(7);
  for (int i = 0; i < 127; ++i) deep = JsonValue::array({std::move(deep)});
  const std::string filler(5000, 'f');
  JsonValue doc = JsonValue::array({JsonValue::string(filler), std::move(deep)});
  std::string out = "before ";
  auto r = append_json(doc, out, JsonStyle::Compact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, JsonWriteErrorCode::RecursionLimitExceeded);
  // The outer array and 126 of the nested ones fit within the limit.
  EXPECT_EQ(out, "before [\"" + filler + "\"," + std::string(126, '['));
}

}  // namespace
}  // namespace dz::json
