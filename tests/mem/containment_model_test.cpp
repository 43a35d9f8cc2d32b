// Seeded model test of payload filters: random nested payloads and filters;
// the in-memory containment must agree with a direct model of the rules, and
// a filtered fetch of a plaintext region (SQL `@>` on JSONB) must return the
// same atoms as its encrypted twin (containment on opened payloads).
#include "atoms_fixture.hpp"

#include <cstdlib>
#include <string>
#include <random>

#include "json/json_writer.hpp"
#include "mem/sealed/payload_containment.hpp"

namespace dz::mem::testing {
namespace {

using json::JsonKind;
using json::JsonValue;

// The containment rules, written out independently of the engine.
bool model_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.as_bool() == b.as_bool();
    case JsonKind::Number: return a.number_text() == b.number_text();
    case JsonKind::String: return a.as_string() == b.as_string();
    case JsonKind::Array: {
      if (a.as_array().size() != b.as_array().size()) return false;
      for (size_t i = 0; i < a.as_array().size(); ++i) {
        if (!model_equal(a.as_array()[i], b.as_array()[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !model_equal(x[i].second, y[i].second)) return false;
      }
      return true;
    }
  }
  return false;
}

bool model_contains(const JsonValue& c, const JsonValue& f) {
  if (c.is_array() && f.is_array()) {
    if (f.as_array().empty()) return true;
    for (const auto& y : f.as_array()) {
      bool matched = false;
      for (const auto& x : c.as_array()) {
        if ((x.is_array() && y.is_array()) || (x.is_object() && y.is_object())) {
          matched = model_contains(x, y);
        } else {
          matched = model_equal(x, y);
        }
        if (matched) break;
      }
      if (!matched) return false;
    }
    return true;
  }
  if (c.is_array() && f.is_object()) return false;
  if (c.is_array()) {
    for (const auto& x : c.as_array()) {
      if (model_equal(x, f)) return true;
    }
    return false;
  }
  if (c.is_object() && f.is_object()) {
    for (const auto& [key, fv] : f.as_object()) {
      const JsonValue* cv = c.as_object().find(key);
      if (!cv || cv->kind() != fv.kind() || !model_contains(*cv, fv)) return false;
    }
    return true;
  }
  return model_equal(c, f);
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}
  JsonValue value(int depth) {
    int pick = static_cast<int>(rng_() % (depth > 0 ? 7 : 5));
    switch (pick) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(rng_() % 2);
      case 2: return JsonValue::from_i64(static_cast<int64_t>(rng_() % 4));
      case 3:
      case 4: return JsonValue::string(std::string(1, static_cast<char>('a' + rng_() % 3)));
      case 5: {
        json::JsonArray items;
        for (uint32_t i = 0, n = rng_() % 4; i < n; ++i) items.push_back(value(depth - 1));
        return JsonValue::array(std::move(items));
      }
      default: {
        std::vector<json::JsonMember> members;
        for (uint32_t i = 0, n = rng_() % 4; i < n; ++i) {
          members.emplace_back(std::string(1, static_cast<char>('k' + rng_() % 3)), value(depth - 1));
        }
        return JsonValue::object(json::JsonObject::from_members(std::move(members)));
      }
    }
  }
  // A filter often drawn from part of the payload, so that matches occur.
  JsonValue filter_for(const JsonValue& payload, int depth) {
    if (rng_() % 3 == 0) return value(depth);
    if (payload.is_object() && !payload.as_object().empty() && rng_() % 2) {
      const auto& m = payload.as_object().members()[rng_() % payload.as_object().size()];
      std::vector<json::JsonMember> members;
      members.emplace_back(m.first, rng_() % 2 ? m.second : filter_for(m.second, depth - 1));
      return JsonValue::object(json::JsonObject::from_members(std::move(members)));
    }
    if (payload.is_array() && !payload.as_array().empty() && rng_() % 2) {
      json::JsonArray items{payload.as_array()[rng_() % payload.as_array().size()]};
      return JsonValue::array(std::move(items));
    }
    return payload;
  }
  uint32_t next() { return rng_(); }

 private:
  std::mt19937 rng_;
};

TEST(ContainmentModel, AgreesWithTheRules) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);
  for (int i = 0; i < 20000; ++i) {
    JsonValue payload = gen.value(3);
    JsonValue filter = gen.filter_for(payload, 3);
    ASSERT_EQ(json_contains(payload, filter), model_contains(payload, filter))
        << *json::render_json(payload) << " @> " << *json::render_json(filter);
  }
}

TEST_F(AtomsTest, FilteredFetchAgreesBetweenPlainAndEncryptedTwins) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator gen(seed);
  std::vector<JsonValue> payloads;
  for (int i = 1; i <= 60; ++i) {
    JsonValue p = gen.value(3);
    std::string text = *json::render_json(p);
    seed_plain(i, "f", "t", text);
    seed_sealed(1000 + i, "f", "t", text);
    payloads.push_back(std::move(p));
  }
  for (int round = 0; round < 40; ++round) {
    FetchOptions options;
    options.payload_filter = gen.filter_for(payloads[gen.next() % payloads.size()], 3);
    options.limit = 1000;
    auto plain = fetch(*engine_, "r", options);
    auto sealed = fetch(*engine_, "e", options);
    ASSERT_TRUE(plain && sealed);
    std::vector<int64_t> expected;
    for (size_t i = 0; i < payloads.size(); ++i) {
      if (model_contains(payloads[i], *options.payload_filter)) expected.push_back(static_cast<int64_t>(i) + 1);
    }
    std::vector<int64_t> sealed_ids = ids_of(*sealed);
    for (auto& id : sealed_ids) id -= 1000;
    const std::string shown = *json::render_json(*options.payload_filter);
    EXPECT_EQ(ids_of(*plain), expected) << shown;
    EXPECT_EQ(sealed_ids, expected) << shown;
  }
}

}  // namespace
}  // namespace dz::mem::testing
