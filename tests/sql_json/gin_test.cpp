#include <gtest/gtest.h>

#include "helpers.hpp"
#include "sql/json/gin.hpp"

namespace dz::sql {
namespace {

using testing::jb;
using testing::js;

std::string keys_hex(const Value& v, GinOpclass opclass) {
  auto keys = gin_json_keys(v, opclass, nullptr);
  if (!keys) return keys.error().display();
  std::string out;
  for (const GinKey& k : *keys) {
    if (!out.empty()) out += "; ";
    out += testing::to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
  }
  return out;
}

TEST(Gin, HashTestValues) {
  EXPECT_EQ(gin_hash32("a"), 0x190ece3du);
  EXPECT_EQ(gin_leaf_hash(json::JsonValue::from_i64(1)), 0x2f2a1dafu);
  // Every length class of the hash runs: 0, 1-3, 4-7, 8-16 and long inputs
  // give distinct values.
  std::vector<uint64_t> seen;
  for (size_t n : {0, 1, 3, 4, 7, 8, 16, 17, 33, 100}) seen.push_back(gin_hash64(std::string(n, 'q')));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(Gin, JsonbOpsKeys) {
  EXPECT_EQ(keys_hex(jb("{\"a\":[1,\"x\"],\"b\":null}"), GinOpclass::JsonbOps),
            "01 61; 01 62; 02 62 00 6E 75 6C 6C; 03 31; 03 78");
  EXPECT_EQ(keys_hex(jb("5"), GinOpclass::JsonbOps), "");
  EXPECT_EQ(keys_hex(Value::null(), GinOpclass::JsonbOps), "");
  EXPECT_EQ(keys_hex(jb("{\"a\":[]}"), GinOpclass::JsonbOps), "01 61");
  EXPECT_EQ(keys_hex(jb("[1, 1]"), GinOpclass::JsonbOps), keys_hex(jb("[1]"), GinOpclass::JsonbOps));
  EXPECT_EQ(keys_hex(jb("[\"null\"]"), GinOpclass::JsonbOps), keys_hex(jb("[null]"), GinOpclass::JsonbOps));
  EXPECT_EQ(keys_hex(js("[1.0]"), GinOpclass::JsonbOps), "03 31 2E 30");
  EXPECT_EQ(keys_hex(Value::integer(1), GinOpclass::JsonbOps), "type mismatch: expected JSON or JSONB, got INTEGER");
}

TEST(Gin, JsonbPathOpsKeys) {
  EXPECT_EQ(keys_hex(jb("{\"a\":1}"), GinOpclass::JsonbPathOps), "D5 81 37 1D");
  EXPECT_EQ(keys_hex(jb("null"), GinOpclass::JsonbPathOps), "01 00 00 00");
  EXPECT_EQ(keys_hex(jb("true"), GinOpclass::JsonbPathOps), "02 00 00 00");
  EXPECT_EQ(keys_hex(jb("false"), GinOpclass::JsonbPathOps), "04 00 00 00");
  EXPECT_EQ(keys_hex(js("{\"a\":5}"), GinOpclass::JsonbPathOps), keys_hex(js("{\"a\":5.0}"), GinOpclass::JsonbPathOps));
  EXPECT_EQ(keys_hex(js("{\"a\":5}"), GinOpclass::JsonbPathOps), keys_hex(js("{\"a\":5e+0}"), GinOpclass::JsonbPathOps));
  EXPECT_NE(keys_hex(js("{\"a\":5}"), GinOpclass::JsonbPathOps), keys_hex(js("5"), GinOpclass::JsonbPathOps));
  EXPECT_EQ(keys_hex(jb("{\"a\":[1]}"), GinOpclass::JsonbPathOps), keys_hex(jb("{\"a\":1}"), GinOpclass::JsonbPathOps));
  EXPECT_EQ(keys_hex(jb("{\"a\":[]}"), GinOpclass::JsonbPathOps), "");
  EXPECT_EQ(keys_hex(jb("-0.0"), GinOpclass::JsonbPathOps), keys_hex(jb("0"), GinOpclass::JsonbPathOps));
  EXPECT_EQ(keys_hex(js("18446744073709551615"), GinOpclass::JsonbPathOps).size(), 11u);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = gin_json_keys(jb("{\"a\":1}"), GinOpclass::JsonbOps, &flag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
}

}  // namespace
}  // namespace dz::sql
