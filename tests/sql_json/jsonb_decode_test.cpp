// Object members are decoded by a direct road for string keys and a general
// one for anything else; both must keep the decoder's checks, their order and
// its results, with and without a (live) cancel flag.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "helpers.hpp"
#include "json/json_reader.hpp"
#include "json/utf8.hpp"
#include "json/json_writer.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::sql {
namespace {

using testing::hex_bytes;

// The decoded document's text, or the error; the same with a cancel flag that
// never trips, which takes the chunked string copies.
std::string decode_both(std::span<const uint8_t> bytes) {
  auto plain = jsonb_decode(bytes);
  CancelFlag flag = CancelFlag::make();
  CancelProbe probe(&flag);
  auto flagged = jsonb_decode(bytes, probe);
  const std::string a = plain ? json::render_json(*plain).value() : plain.error().display();
  const std::string b = flagged ? json::render_json(*flagged).value() : flagged.error().display();
  return a == b ? a : "DIFFERENT: " + a + " / " + b;
}

TEST(JsonbDecode, ObjectKeysOnEveryRoad) {
  const struct {
    const char* hex;
    const char* want;
  } cases[] = {
      {"73 51 61 00", "{\"a\":null}"},
      {"7C 16 51 61 30 01 00 00 00 00 00 00 00 51 61 30 02 00 00 00 00 00 00 00", "{\"a\":2}"},
      {"79 51 63 10 51 62 00 51 61 20", "{\"a\":false,\"b\":null,\"c\":true}"},
      {"73 51 FF 00", "invalid value: JSONB string not UTF-8"},
      {"74 51 61 51 FF", "invalid value: JSONB string not UTF-8"},
      {"73 55 61 00", "invalid value: JSONB payload truncated"},
      {"71 5C", "invalid value: truncated JSONB header"},
      {"72 80 00", "invalid value: invalid JSONB type tag"},
      {"72 00 00", "invalid value: JSONB object key not string"},
      {"73 71 00 00", "invalid value: JSONB object key not string"},
      {"73 71 5C 00", "invalid value: truncated JSONB header"},  // a bad key reports its own fault first
      {"72 51 61", "invalid value: empty JSONB"},
      {"7C 0E 5C 02 61 62 3C 08 01 00 00 00 00 00 00 00", "{\"ab\":1}"},  // long headers
  };
  for (const auto& c : cases) EXPECT_EQ(decode_both(hex_bytes(c.hex)), c.want) << c.hex;
}

// Seeded documents: encode, decode both ways, render back to the same text.
TEST(JsonbDecode, RandomDocumentsRoundTrip) {
  std::mt19937_64 rng(1214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 4 ? pick(5) : pick(8)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return std::to_string(static_cast<int64_t>(rng()) >> pick(64));
      case 3: {  // reals in the text they decode to
        const char* const reals[] = {"1.5", "-0.25", "1e+16", "1.5e-7", "0.0", "123.45"};
        return reals[pick(6)];
      }
      case 4: {
        std::string s = "\"";
        const int n = pick(3) == 0 ? 20 + pick(40) : pick(8);
        for (int i = 0; i < n; ++i) s += pick(10) == 0 ? std::string("\xc3\xa9") : std::string(1, static_cast<char>('a' + pick(26)));
        return s + "\"";
      }
      case 5: {
        std::string s = "[";
        for (int i = 0, n = pick(5); i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int i = 0, n = pick(6); i < n; ++i) {
          s += (i ? ",\"" : "\"") + std::string(1 + pick(pick(4) == 0 ? 30 : 3), static_cast<char>('a' + pick(4))) + "\":" + value(depth + 1);
        }
        return s + "}";
      }
    }
  };
  for (int iter = 0; iter < 2000; ++iter) {
    auto doc = json::json_from_str(value(0));
    ASSERT_TRUE(doc);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(encode_jsonb(*doc, bytes));
    const std::string want = json::render_json(*doc).value();
    EXPECT_EQ(decode_both(bytes), want);
  }
}

// A string of any length whose bytes stray from ASCII at any place (in the
// words the ASCII test reads eight at a time, or in the tail after them)
// decodes exactly when it is UTF-8, as a key and as a value.
TEST(JsonbDecode, StringsPastTheAsciiTestAreCheckedInFull) {
  const std::string strays[] = {"\xc3\xa9", "\xff", "\xc3", "\xe2\x82\xac", "\xed\xa0\x80", "\x7f"};
  for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 31}) {
    for (const std::string& stray : strays) {
      for (size_t at = 0; at <= length; at += 3) {
        std::string text(length, 'k');
        text.insert(at, stray);
        const bool utf8 = !json::utf8_error_offset(text);
        json::JsonValue string_doc = json::JsonValue::string(text);
        std::vector<uint8_t> as_value;
        std::vector<uint8_t> as_key;
        // Encoded from valid documents, then the stray bytes put back in.
        ASSERT_TRUE(encode_jsonb(json::JsonValue::string(std::string(text.size(), 'k')), as_value));
        std::copy(text.begin(), text.end(), as_value.end() - static_cast<std::ptrdiff_t>(text.size()));
        json::JsonObject object;
        object.set(std::string(text.size(), 'k'), json::JsonValue::null());
        ASSERT_TRUE(encode_jsonb(json::JsonValue::object(std::move(object)), as_key));
        std::copy(text.begin(), text.end(), as_key.end() - 1 - static_cast<std::ptrdiff_t>(text.size()));
        const std::string fault = "invalid value: JSONB string not UTF-8";
        EXPECT_EQ(decode_both(as_value), utf8 ? json::render_json(string_doc).value() : fault) << length << " " << at;
        const std::string key_want = utf8 ? "{" + json::render_json(string_doc).value() + ":null}" : fault;
        EXPECT_EQ(decode_both(as_key), key_want) << length << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql
