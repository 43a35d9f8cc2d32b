// Seeded random documents against the simple models: the codec round trip,
// byte containment against tree containment of the decoded pair, GIN keys
// against containment, and the cancellable forms against the plain ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/chacha.hpp"
#include "helpers.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/gin.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::sql {
namespace {

using json::JsonValue;

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(ChaCha12Rng::from_u64(seed)) {}
  uint32_t below(uint32_t n) { return rng_.next_below(n); }

  // Document text with repeated keys, escapes, U+0000 and many number forms.
  std::string text(int depth) {
    switch (below(depth >= 12 ? 5 : 7)) {
      case 0: return below(2) ? "true" : (below(2) ? "false" : "null");
      case 1: return integer();
      case 2: return real();
      case 3:
      case 4: return string();
      case 5: {
        std::string out = "[";
        uint32_t n = below(5);
        for (uint32_t i = 0; i < n; ++i) out += (i ? "," : "") + text(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        uint32_t n = below(5);
        for (uint32_t i = 0; i < n; ++i) out += (i ? "," : "") + key() + ":" + text(depth + 1);
        return out + "}";
      }
    }
  }

  std::string scalar_text() { return below(2) ? integer() : string(); }

 private:
  std::string integer() {
    static const char* const kFixed[] = {"0", "-0", "9223372036854775807", "-9223372036854775808",
                                         "9223372036854775808", "123456789012345678901234567890"};
    if (below(5) == 0) return kFixed[below(6)];
    return std::to_string(static_cast<int64_t>(rng_.next_u64() >> below(64)) * (below(2) ? 1 : -1));
  }
  std::string real() {
    static const char* const kFixed[] = {"1.5", "1.50", "0.1", "-0.0", "1e+2", "1E5", "2.5e-7", "1e-400",
                                         "100.0", "3.141592653589793", "1e308"};
    return kFixed[below(11)];
  }
  std::string string() {
    static const char* const kPieces[] = {"a", "b", "\\\"", "\\\\", "\\n", "\\u0000", "\\u00e9", "\xe2\x82\xac",
                                          "\\ud83d\\ude00", "/", "null", "1"};
    std::string out = "\"";
    uint32_t n = below(4);
    for (uint32_t i = 0; i < n; ++i) out += kPieces[below(12)];
    return out + "\"";
  }
  std::string key() {
    static const char* const kKeys[] = {"\"a\"", "\"b\"", "\"ab\"", "\"\"", "\"\\u00e9\"", "\"\\u0000\""};
    return kKeys[below(6)];
  }

  ChaCha12Rng rng_;
};

// A document that `v` often contains: members and elements kept in part,
// reordered and repeated, and now and then a scalar swapped for another.
JsonValue sub_document(const JsonValue& v, Gen& gen) {
  if (gen.below(8) == 0) return json::json_from_str(gen.scalar_text()).value();
  if (v.is_object()) {
    json::JsonObject out;
    for (const json::JsonMember& m : v.as_object()) {
      if (gen.below(2)) out.set(m.first, sub_document(m.second, gen));
    }
    return JsonValue::object(std::move(out));
  }
  if (v.is_array()) {
    json::JsonArray out;
    const json::JsonArray& items = v.as_array();
    uint32_t n = items.empty() ? 0 : gen.below(static_cast<uint32_t>(items.size()) + 1);
    for (uint32_t i = 0; i < n; ++i) {
      out.push_back(sub_document(items[gen.below(static_cast<uint32_t>(items.size()))], gen));
    }
    return JsonValue::array(std::move(out));
  }
  return v;
}

std::vector<uint8_t> encode(const JsonValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_jsonb(v, out));
  return out;
}

bool includes(const std::vector<GinKey>& big, const std::vector<GinKey>& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

TEST(JsonModel, CodecContainmentAndGinAgree) {
  CancelFlag idle = CancelFlag::make();
  int contained = 0, not_contained = 0;
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    Gen gen(seed);
    std::string text = gen.text(0);
    auto parsed = json::json_from_str(text);
    ASSERT_TRUE(parsed) << text;

    // Encode, decode, encode is the identity; decoding again gives the same tree.
    std::vector<uint8_t> bytes = encode(*parsed);
    auto decoded = jsonb_decode(bytes);
    ASSERT_TRUE(decoded) << text;
    ASSERT_EQ(encode(*decoded), bytes) << text;
    ASSERT_EQ(jsonb_decode(encode(*decoded)).value(), *decoded);

    // The cancellable forms give identical results while the flag is down.
    CancelProbe live(&idle);
    std::vector<uint8_t> bytes_live;
    ASSERT_TRUE(encode_jsonb_cancellable(*parsed, bytes_live, live));
    EXPECT_EQ(bytes_live, bytes);
    EXPECT_EQ(jsonb_decode(bytes, live).value(), *decoded);
    CancelProbe none;
    EXPECT_EQ(render_json_text(*parsed, true, live).value(), render_json_text(*parsed, true, none).value());
    EXPECT_EQ(render_json_text(*parsed, false, live).value(), json::render_json(*parsed).value());

    // Byte containment equals tree containment of the decoded pair.
    JsonValue sub = sub_document(*decoded, gen);
    std::vector<uint8_t> sub_bytes = encode(sub);
    JsonValue sub_decoded = jsonb_decode(sub_bytes).value();
    bool by_bytes = jsonb_contains(bytes, sub_bytes).value();
    ASSERT_EQ(by_bytes, json_contains_tree(*decoded, sub_decoded)) << text << " @> " << json::render_json(sub).value();
    EXPECT_EQ(jsonb_contains_cancellable(bytes, sub_bytes, live).value(), by_bytes);
    EXPECT_EQ(json_contains_tree_cancellable(*decoded, sub_decoded, live).value(), by_bytes);
    (by_bytes ? contained : not_contained)++;

    // Containment implies key-set inclusion for both operator classes.
    if (by_bytes) {
      for (GinOpclass opclass : {GinOpclass::JsonbOps, GinOpclass::JsonbPathOps}) {
        auto outer = gin_json_keys(Value::jsonb(bytes), opclass, nullptr).value();
        auto inner = gin_json_keys(Value::jsonb(sub_bytes), opclass, &idle).value();
        EXPECT_TRUE(includes(outer, inner)) << text << " @> " << json::render_json(sub).value();
      }
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(contained, 150);
  EXPECT_GT(not_contained, 150);
}

}  // namespace
}  // namespace dz::sql
