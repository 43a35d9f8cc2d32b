#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::sql {
namespace {

using testing::hex_bytes;
using testing::to_hex;

std::string encode_hex(std::string_view text) {
  auto doc = json::json_from_str(text);
  if (!doc) return "parse: " + doc.error().display();
  std::vector<uint8_t> out;
  auto r = encode_jsonb(*doc, out);
  if (!r) return r.error().display();
  return to_hex(out);
}

std::string decode_text(std::string_view hex) {
  auto bytes = hex_bytes(hex);
  auto doc = jsonb_decode(bytes);
  if (!doc) return doc.error().display();
  return json::render_json(*doc).value();
}

TEST(JsonbCodec, EncodesTheDocumentedBytes) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"{\"a\":[1,true]}", "7C 0D 51 61 6A 30 01 00 00 00 00 00 00 00 10"},
      {"1.5", "40 00 00 00 00 00 00 F8 3F"},
      {"-1", "30 FF FF FF FF FF FF FF FF"},
      {"-0", "30 00 00 00 00 00 00 00 00"},
      {"[]", "60"},
      {"{}", "70"},
      {"\"\"", "50"},
      {"null", "00"},
      {"[true,false]", "62 10 20"},
      {"\"abcdefghijkl\"", "5C 0C 61 62 63 64 65 66 67 68 69 6A 6B 6C"},
      {"{\"b\":null,\"a\":null,\"ab\":null}", "7A 51 61 00 52 61 62 00 51 62 00"},
      {"1e+400", "invalid value: unsupported number: 1e+400"},
      {"1.0", "40 00 00 00 00 00 00 F0 3F"},
      {"1e2", "40 00 00 00 00 00 00 59 40"},
      {"1e-400", "40 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_hex(c.text), c.hex) << c.text;

  // Integer texts beyond 64 bits are stored as the nearest real.
  std::vector<uint8_t> big;
  ASSERT_TRUE(encode_jsonb(json::json_from_str("18446744073709551616").value(), big));
  EXPECT_EQ(json::render_json(jsonb_decode(big).value()).value(), "1.8446744073709552e+19");

  std::string long_string = "\"" + std::string(256, 'x') + "\"";
  EXPECT_EQ(encode_hex(long_string).substr(0, 8), "5D 00 01");
  std::string huge = "\"" + std::string(70000, 'y') + "\"";
  EXPECT_EQ(encode_hex(huge).substr(0, 14), "5E 70 11 01 00");
}

TEST(JsonbCodec, DecodesAndRefusesMalformedBytes) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"7C 0D 51 61 6A 30 01 00 00 00 00 00 00 00 10", "{\"a\":[1,true]}"},
      {"40 00 00 00 00 00 00 F0 43", "1.8446744073709552e+19"},
      {"3C 05 07 00 00 00 00 00 00 00", "7"},
      {"40 00 00 00 00 00 00 00 80", "-0.0"},
      {"76 51 61 00 51 61 10", "{\"a\":true}"},   // a repeated key keeps the last value
      {"76 51 62 00 51 61 10", "{\"a\":true,\"b\":null}"},
      {"", "invalid value: empty JSONB"},
      {"80", "invalid value: invalid JSONB type tag"},
      {"5C", "invalid value: truncated JSONB header"},
      {"51", "invalid value: JSONB payload truncated"},
      {"30 01", "invalid value: JSONB payload truncated"},
      {"00 00", "invalid value: trailing bytes in JSONB"},
      {"72 51 61", "invalid value: empty JSONB"},
      {"7A 30 01 00 00 00 00 00 00 00 00", "invalid value: JSONB object key not string"},
      {"40 00 00 00 00 00 00 F8 7F", "invalid value: non-finite JSONB number"},
      {"40 00 00 00 00 00 00 F0 FF", "invalid value: non-finite JSONB number"},
      {"51 FF", "invalid value: JSONB string not UTF-8"},
      {"62 51", "invalid value: JSONB payload truncated"},
      {"6F FF FF FF FF FF FF FF FF", "invalid value: JSONB payload truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.hex), c.want) << c.hex;
}

TEST(JsonbCodec, NestingIsLimitedBothWays) {
  // 127 levels encode and decode; 128 levels of bytes are refused.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_jsonb(json::json_from_str(deep127).value(), bytes));
  EXPECT_EQ(json::render_json(jsonb_decode(bytes).value()).value(), deep127);

  std::vector<uint8_t> deep128 = {0x60};
  for (int i = 1; i < 128; ++i) {
    std::vector<uint8_t> outer;
    jsonb_write_header(kJsonbArray, deep128.size(), outer);
    outer.insert(outer.end(), deep128.begin(), deep128.end());
    deep128 = std::move(outer);
  }
  EXPECT_EQ(testing::show(jsonb_decode(deep128)), "invalid value: recursion limit exceeded");

  json::JsonValue doc = json::JsonValue::array();
  for (int i = 1; i < 128; ++i) doc = json::JsonValue::array({std::move(doc)});
  std::vector<uint8_t> out = {0xAA};
  EXPECT_EQ(testing::show(encode_jsonb(doc, out)), "invalid value: recursion limit exceeded");
  EXPECT_EQ(out, std::vector<uint8_t>{0xAA});  // nothing partial is left behind
}

TEST(JsonbCodec, HeadersUseTheShortestLengthCode) {
  struct Case {
    uint64_t len;
    const char* hex;
  } cases[] = {{11, "5B"},
               {12, "5C 0C"},
               {255, "5C FF"},
               {256, "5D 00 01"},
               {65535, "5D FF FF"},
               {65536, "5E 00 00 01 00"},
               {4294967295ull, "5E FF FF FF FF"},
               {4294967296ull, "5F 00 00 00 00 01 00 00 00"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    jsonb_write_header(kJsonbString, c.len, out);
    EXPECT_EQ(to_hex(out), c.hex) << c.len;
  }
}

TEST(JsonbCodec, TrippedFlagInterruptsDecodeAndEncode) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  json::JsonArray items(600, json::JsonValue::from_i64(1));
  json::JsonValue doc = json::JsonValue::array(std::move(items));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_jsonb(doc, bytes));

  CancelProbe probe(&flag);
  auto decoded = jsonb_decode(bytes, probe);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is_interrupted());

  CancelProbe probe2(&flag);
  std::vector<uint8_t> out;
  auto encoded = encode_jsonb_cancellable(doc, out, probe2);
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().is_interrupted());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace dz::sql
