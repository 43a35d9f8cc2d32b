// Argument decoding and validation of the memory tools: the first failure
// in key order wins, and every refusal reaches the client as a tool result
// with exactly its message. Also the number rules on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json_reader.hpp"
#include "mcp/memory_fixture.hpp"
#include "mcp/server/memory/arg_decoding.hpp"
#include "mcp/server/memory/number_text.hpp"

namespace dz::mcp {
namespace {

using json::JsonValue;
using testing::MemoryServer;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string id_list(size_t n, int64_t first = 1) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(first + static_cast<int64_t>(i));
  return out + "]";
}

struct RefusalCase {
  const char* tool;
  std::string arguments;
  std::string message;
};

TEST(MemoryToolArguments, RefusalsInDecodingAndCheckOrder) {
  MemoryServer server(false);
  const RefusalCase cases[] = {
      // Records with one field list: unknown keys name the accepted fields.
      {"mem_fetch", R"({"region":"x"})",
       "unknown field `region`, expected one of `kind`, `payload_filter`, `after_id`, `created_from`, "
       "`created_before`, `limit`, `newest`"},
      {"mem_get", R"({"ids":[1],"x":1})", "unknown field `x`, expected `ids`"},
      {"mem_get", R"({})", "missing field `ids`"},
      {"mem_get", R"({"ids":5})", "invalid type: integer `5`, expected a sequence"},
      {"mem_get", R"({"ids":["7"]})", "invalid type: string \"7\", expected a JSON number"},
      {"mem_get", R"({"ids":[2.5]})", "expected an integer"},
      {"mem_get", R"({"ids":[9007199254740992]})", "expected an integer"},
      {"mem_get", R"({"ids":[1e300]})", "expected an integer"},
      {"mem_get", R"({"ids":[]})", "ids must not be empty"},
      {"mem_get", R"({"ids":)" + id_list(101, -5) + "}", "ids must contain at most 100 entries"},
      {"mem_get", R"({"ids":[5,0,5]})", "atom ids must be positive integers"},
      {"mem_get", R"({"ids":[5,6,5]})", "ids must not contain duplicates"},
      // Key order decides between two faults: "a" sorts before "ids".
      {"mem_get", R"({"ids":[0],"a":1})", "unknown field `a`, expected `ids`"},
      {"mem_update", R"({"id":1})", "missing field `payload`"},
      {"mem_update", R"({"payload":1})", "missing field `id`"},
      {"mem_update", R"({"id":0,"payload":1})", "id must be a positive integer"},
      {"mem_update", R"({"id":9007199254740992,"payload":1})", "expected an integer"},
      {"mem_update", R"({"id":1,"payload":1,"z":0})", "unknown field `z`, expected `id` or `payload`"},
      // mem_edges: u32 range while decoding, the page bound afterwards.
      {"mem_edges", R"({"limit":-1})", "integer is out of u32 range"},
      {"mem_edges", R"({"limit":4294967296})", "integer is out of u32 range"},
      {"mem_edges", R"({"limit":1e20})", "expected an integer"},
      {"mem_edges", R"({"limit":null})", "invalid type: null, expected a JSON number"},
      {"mem_edges", R"({"limit":501})", "limit must be between 1 and 500"},
      {"mem_edges", R"({"limit":0})", "limit must be between 1 and 500"},
      {"mem_edges", R"({"src":2.5})", "expected an integer or null"},
      {"mem_edges", R"({"src":"3"})", "invalid type: string \"3\", expected a JSON number"},
      {"mem_edges", R"({"src":0,"limit":0})", "edge endpoint ids must be positive integers"},
      {"mem_edges", R"({"kind":"Causes"})", "unknown edge kind 'Causes'"},
      {"mem_edges", R"({"after":{"src":0,"dst":1,"kind":"causes"}})",
       "edge cursor endpoint ids must be positive integers"},
      {"mem_edges", R"({"after":{"src":1,"dst":1}})", "missing field `kind`"},
      {"mem_edges", R"({"after":{"src":1,"dst":1,"kind":"x","w":1}})",
       "unknown field `w`, expected one of `src`, `dst`, `kind`"},
      {"mem_edges", R"({"after":{"src":1,"dst":1,"kind":"cause"}})", "unknown edge kind 'cause'"},
      {"mem_edges", R"({"x":1})", "unknown field `x`, expected one of `src`, `dst`, `kind`, `after`, `limit`"},
      // mem_fetch checks, in their order.
      {"mem_fetch", R"({"limit":0})", "limit must be between 1 and 500"},
      {"mem_fetch", R"({"limit":2.5})", "expected an integer"},
      {"mem_fetch", R"({"limit":-1})", "integer is out of u32 range"},
      {"mem_fetch", R"({"limit":null})", "invalid type: null, expected a JSON number"},
      {"mem_fetch", R"({"kind":"  "})", "kind must not be empty"},
      {"mem_fetch", R"({"after_id":0})", "after_id must be a positive integer"},
      {"mem_fetch", R"({"after_id":1.5})", "expected an integer or null"},
      {"mem_fetch", R"({"created_from":5,"created_before":5})", "created_from must be less than created_before"},
      {"mem_fetch", R"({"newest":true,"after_id":12})", "newest cannot be combined with after_id"},
      {"mem_fetch", R"({"newest":null})", "invalid type: null, expected a boolean"},
      {"mem_fetch", R"({"payload_filter":[]})", "invalid type: sequence, expected a map"},
      // mem_link and mem_unlink.
      {"mem_link", R"({"src":1,"dst":2})", "missing field `kind`"},
      {"mem_link", R"({"src":0,"dst":2,"kind":"Causes"})", "src and dst must be positive integers"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","weight":1e39})", "weight must be finite"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","weight":"1"})",
       "invalid type: string \"1\", expected f32"},
      {"mem_link", R"({"src":1,"dst":2,"kind":" causes"})", "unknown edge kind ' causes'"},
      {"mem_link", R"({"src":2.5,"dst":2,"kind":"causes"})", "expected an integer"},
      {"mem_link", R"({"src":1,"dst":2,"kind":"causes","x":1})",
       "unknown field `x`, expected one of `src`, `dst`, `kind`, `weight`, `evidence`"},
      {"mem_unlink", R"({"src":1,"dst":2,"kind":"causes","weight":1})",
       "unknown field `weight`, expected one of `src`, `dst`, `kind`"},
      {"mem_unlink", R"({"src":-3,"dst":2,"kind":"nope"})", "src and dst must be positive integers"},
      // RememberArgs: claimed keys, then the atom properties, then strays.
      {"mem_remember", R"({"text":"x","tags":1})", "unknown field `tags`"},
      {"mem_remember", R"({"tags":1})", "missing field `text`"},
      {"mem_remember", R"({"text":" ","sources":[0]})", "atom ids must be positive integers"},
      {"mem_remember", R"({"text":" "})", "text must not be empty"},
      {"mem_remember", "{\"text\":\"\\t\\n\"}", "text must not be empty"},
      {"mem_remember", R"({"text":"x","kind":"   "})", "kind must not be empty"},
      {"mem_remember", R"({"text":"x","kind":null})", "invalid type: null, expected a string"},
      {"mem_remember", R"({"text":"x","immutable":null})", "invalid type: null, expected a boolean"},
      {"mem_remember", R"({"text":"x","importance":1e39})", "importance must be finite"},
      {"mem_remember", R"({"text":"x","importance":"1"})", "invalid type: string \"1\", expected f32"},
      {"mem_remember", R"({"text":"x","confidence":1.5})", "confidence must be finite and between 0 and 1"},
      {"mem_remember", R"({"text":"x","confidence":-0.1})", "confidence must be finite and between 0 and 1"},
      {"mem_remember", R"({"text":"x","expires_at":-1})", "expires_at must be non-negative"},
      {"mem_remember", R"({"text":"x","expires_at":1.5})", "expected an integer or null"},
      {"mem_remember", R"({"text":"x","expires_at":9007199254740992})", "expected an integer or null"},
      {"mem_remember", R"({"text":"x","expires_at":"123"})", "invalid type: string \"123\", expected a JSON number"},
      {"mem_remember", R"({"text":"x","sources":null})", "invalid type: null, expected a sequence"},
      {"mem_remember", R"({"text":"x","sources":[7,7]})", "atom ids must not contain duplicates"},
      {"mem_remember", R"({"text":"x","sources":)" + id_list(1001) + "}", "ids must contain at most 1000 entries"},
      {"mem_remember", R"({"text":"x","evidence":{"a":1}})", "evidence requires at least one source atom"},
      {"mem_remember", R"({"text":"x","evidence":1,"sources":[]})", "evidence requires at least one source atom"},
      {"mem_remember", R"({"text":"x","idempotency_key":" "})", "idempotency_key must not be empty"},
      {"mem_remember", R"({"text":"x","idempotency_key":""})", "idempotency_key must not be empty"},
      {"mem_remember", R"({"text":"x","idempotency_key":")" + repeat("é", 257) + "\"}",
       "idempotency_key must be at most 256 characters"},
      {"mem_remember", R"({"text":"x","idempotency_key":5,"kind":7})", "invalid type: integer `5`, expected a string"},
      {"mem_remember", R"({"text":1,"zz":1})", "invalid type: integer `1`, expected a string"},
      // mem_recall: decoding, then the checks in order, the weight sums last.
      {"mem_recall", R"({})", "missing field `query`"},
      {"mem_recall", R"({"query":null})", "invalid type: null, expected a string"},
      {"mem_recall", R"({"query":"   "})", "query must not be empty"},
      {"mem_recall", R"({"query":"x","k":0})", "k must be between 1 and 100"},
      {"mem_recall", R"({"query":"x","k":101})", "k must be between 1 and 100"},
      {"mem_recall", R"({"query":"x","k":-1})", "integer is out of u32 range"},
      {"mem_recall", R"({"query":"x","graph_depth":9})", "graph_depth must be at most 8"},
      {"mem_recall", R"({"query":"x","kinds":["fact"," "]})", "kinds must not contain empty strings"},
      {"mem_recall", R"({"query":"x","kinds":"fact"})", "invalid type: string \"fact\", expected a sequence"},
      {"mem_recall", R"({"query":"x","kinds":[1]})", "invalid type: integer `1`, expected a string"},
      {"mem_recall", R"({"query":"x","graph_edge_kinds":["causes","causes"]})",
       "graph_edge_kinds must not contain duplicates"},
      {"mem_recall", R"({"query":"x","graph_edge_kinds":["Causes"],"graph_depth":0})", "unknown edge kind 'Causes'"},
      {"mem_recall", R"({"query":"x","weights":[1,2,3]})",
       "invalid length 3, expected struct FusionWeightsArgs with 4 elements"},
      {"mem_recall", R"({"query":"x","weights":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array"},
      {"mem_recall", R"({"query":"x","weights":[1,"2",3]})", "invalid type: string \"2\", expected f32"},
      {"mem_recall", R"({"query":"x","weights":{"semantic":1,"keyword":1,"importance":1}})", "missing field `recency`"},
      {"mem_recall", R"({"query":"x","weights":{"semantic":1,"keyword":1,"recency":1,"importance":1,"mmr":1}})",
       "unknown field `mmr`, expected one of `semantic`, `keyword`, `recency`, `importance`"},
      {"mem_recall", R"({"query":"x","weights":"even"})", "invalid type: string \"even\", expected struct FusionWeightsArgs"},
      {"mem_recall", R"({"query":"x","weights":{"semantic":1e39,"keyword":1,"recency":1,"importance":1}})",
       "weights.semantic must be finite"},
      {"mem_recall", R"({"query":"x","weights":{"semantic":3e38,"keyword":3e38,"recency":0,"importance":0}})",
       "recall fusion weights exceed the finite score range"},
      {"mem_recall", R"({"query":"x","weights":[-3e38,-3e38,0,0]})", "recall fusion weights exceed the finite score range"},
      {"mem_recall", R"({"query":"x","limit":5})",
       "unknown field `limit`, expected one of `query`, `k`, `kinds`, `payload_filter`, `graph_depth`, "
       "`graph_edge_kinds`, `weights`, `include_superseded`, `provenance`, `attest`"},
      // mem_profile.
      {"mem_profile", R"({"query":"x","k":101})", "k must be between 1 and 100"},
      {"mem_profile", R"({"query":"x","k":0})", "k must be between 1 and 100"},
      {"mem_profile", R"({"query":"x","k":4294967296})", "integer is out of u32 range"},
      {"mem_profile", R"({"query":"x","k":null})", "invalid type: null, expected a JSON number"},
      {"mem_profile", R"({"query":" "})", "query must not be empty"},
      {"mem_profile", R"({"query":"x","depth":9})", "depth must be at most 8"},
      // mem_evict: the tagged record decodes completely, then the checks.
      {"mem_evict", R"({})", "missing field `policy`"},
      {"mem_evict", R"({"policy":3})", "invalid type: integer `3`, expected variant identifier"},
      {"mem_evict", R"({"policy":"Stale"})",
       "unknown variant `Stale`, expected one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, "
       "`predicate_match`"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":60000000,"limit":5})",
       "unknown field `limit`, expected `older_than_micros`"},
      {"mem_evict", R"({"policy":"expired","x":1})", "unknown field `x`, there are no fields"},
      {"mem_evict", R"({"policy":"stale"})", "missing field `older_than_micros`"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":0})", "older_than_micros must be positive"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":2.5})", "expected an integer"},
      {"mem_evict", R"({"policy":"stale","older_than_micros":"60"})", "invalid type: string \"60\", expected a JSON number"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":0})", "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"lru","keep_fraction":1.0001})", "keep_fraction must be finite and greater than 0 through 1"},
      {"mem_evict", R"({"policy":"low_importance"})", "missing field `importance_threshold`"},
      {"mem_evict", R"({"policy":"low_importance","importance_threshold":1,"confidence_threshold":1.5})",
       "thresholds must be finite and confidence_threshold must be between 0 and 1"},
      {"mem_evict", R"({"policy":"low_importance","importance_threshold":1,"weight":1})",
       "unknown field `weight`, expected `importance_threshold` or `confidence_threshold`"},
      {"mem_evict", R"({"policy":"purge_region","confirm_region":"default"})",
       "purge_region is disabled; restart with --allow-protected-memory-erasure"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":{}})", "predicate must contain at least one property"},
      {"mem_evict", R"({"policy":"predicate_match","predicate":[]})", "invalid type: sequence, expected a map"},
      // mem_evolve: decoding completes before the checks.
      {"mem_evolve", R"({})", "missing field `atom_id`"},
      {"mem_evolve", R"({"atom_id":7})", "missing field `max_distance`"},
      {"mem_evolve", R"({"atom_id":0,"max_distance":1})", "atom_id must be a positive integer"},
      {"mem_evolve", R"({"atom_id":7.5,"max_distance":1})", "expected an integer"},
      {"mem_evolve", R"({"atom_id":7,"max_distance":1,"neighbors":101})", "neighbors must be at most 100"},
      {"mem_evolve", R"({"atom_id":7,"max_distance":1,"neighbors":-1})", "integer is out of u32 range"},
      {"mem_evolve", R"({"atom_id":7,"max_distance":-0.001})", "max_distance must be finite and non-negative"},
      {"mem_evolve", R"({"atom_id":7,"max_distance":1e39})", "max_distance must be finite and non-negative"},
      {"mem_evolve", R"({"atom_id":0,"max_distance":1,"force":true})",
       "unknown field `force`, expected one of `atom_id`, `neighbors`, `max_distance`"},
      {"mem_evolve", R"({"atom_id":7,"max_distance":"1"})", "invalid type: string \"1\", expected f32"},
      // mem_summarize.
      {"mem_summarize", R"({"limit":4097})", "limit must be between 1 and 4096"},
      {"mem_summarize", R"({"limit":0})", "limit must be between 1 and 4096"},
      {"mem_summarize", R"({"limit":-1})", "integer is out of u32 range"},
      {"mem_summarize", R"({"after_kind":7})", "invalid type: integer `7`, expected a string"},
      {"mem_summarize", R"({"since_micros":-9007199254740992})", "expected an integer"},
      {"mem_summarize", R"({"kinds":1})", "unknown field `kinds`, expected one of `since_micros`, `after_kind`, `limit`"},
      // RememberBatchArgs.
      {"mem_remember_batch", R"({})", "missing field `atoms`"},
      {"mem_remember_batch", R"({"atoms":[],"x":1})", "unknown field `x`, expected `atoms`"},
      {"mem_remember_batch", R"({"atoms":[]})", "atoms must contain between 1 and 1000 entries"},
      {"mem_remember_batch", R"({"atoms":[1]})", "invalid type: integer `1`, expected struct KeyedAtomArgs"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a"}]})", "missing field `idempotency_key`"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":null}]})",
       "invalid type: null, expected a string"},
      {"mem_remember_batch", R"({"atoms":[{"text":"a","idempotency_key":"k","sources":[1]}]})",
       "unknown field `sources`"},
      {"mem_remember_batch",
       R"({"atoms":[{"text":"a","idempotency_key":"k"},{"text":"b","kind":"other","idempotency_key":"k"}]})",
       "idempotency_key values must be distinct within a batch"},
      {"mem_remember_batch",
       R"({"atoms":[{"text":"a","idempotency_key":"k1"},{"text":"b","idempotency_key":"k2"},{"text":"","idempotency_key":"k3"}]})",
       "text must not be empty"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(server.refused(c.tool, c.arguments), c.message) << c.tool << " " << c.arguments;
}

TEST(MemoryToolArguments, BatchCountIsCheckedAfterEveryEntryDecodes) {
  MemoryServer server(false);
  auto batch = [](size_t n, bool one_without_text) {
    std::string out = R"({"atoms":[)";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ",";
      if (one_without_text && i == n - 1)
        out += R"({"idempotency_key":"k)" + std::to_string(i) + R"("})";
      else
        out += R"({"text":"t)" + std::to_string(i) + R"(","idempotency_key":"k)" + std::to_string(i) + R"("})";
    }
    return out + "]}";
  };
  EXPECT_EQ(server.refused("mem_remember_batch", batch(1001, false)), "atoms must contain between 1 and 1000 entries");
  EXPECT_EQ(server.refused("mem_remember_batch", batch(1001, true)), "missing field `text`");
}

TEST(MemoryToolArguments, IdempotencyKeyCountsCharactersNotBytes) {
  MemoryServer server(false);
  const std::string key = repeat("é", 256);
  EXPECT_NE(server.ok("mem_remember", R"({"text":"x","idempotency_key":")" + key + "\"}"), "");
}

// The safe-integer rule and the u32 rule straight on JSON numbers.
TEST(NumberRules, SafeIntegersAndU32) {
  using memory::deserialize_safe_integer;
  using memory::deserialize_safe_u32;
  struct Case {
    const char* text;
    std::optional<int64_t> value;  // nothing: "expected an integer"
  } cases[] = {
      {"5", 5},      {"-5", -5},     {"5.0", 5},         {"5e2", 500},   {"-0.0", 0},
      {"5.5", {}},   {"1e16", {}},   {"9007199254740992", {}},          {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},          {"-9007199254740992", {}},
      {"18446744073709551615", {}},  {"1e400", {}},      {"1.2e1", 12},  {"0.5e1", 5},
  };
  for (const Case& c : cases) {
    auto got = deserialize_safe_integer(JsonValue::number_from_valid_text(c.text));
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "expected an integer") << c.text;
    }
  }
  EXPECT_EQ(deserialize_safe_u32(JsonValue::number_from_valid_text("-1")).error(), "integer is out of u32 range");
  EXPECT_EQ(deserialize_safe_u32(JsonValue::number_from_valid_text("4294967296")).error(), "integer is out of u32 range");
  EXPECT_EQ(*deserialize_safe_u32(JsonValue::number_from_valid_text("4294967295")), 4294967295u);
  EXPECT_EQ(deserialize_safe_u32(JsonValue::number_from_valid_text("1e20")).error(), "expected an integer");
}

TEST(NumberRules, Float32ReadAndWritten) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Read {
    const char* text;
    float value;
  } reads[] = {
      {"0.1", 0.1f}, {"1e39", inf}, {"-1e39", -inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-50", 0.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()}, {"5e-1", 0.5f}, {"1E2", 100.0f},
  };
  for (const Read& r : reads) EXPECT_EQ(memory::f32_from_number_text(r.text), r.value) << r.text;
  EXPECT_TRUE(std::signbit(memory::f32_from_number_text("-1e-50")));

  struct Written {
    float value;
    const char* text;
  } writes[] = {
      {0.1f, "0.1"},   {0.45f, "0.45"}, {1.0f, "1.0"},   {0.0f, "0.0"},   {-0.0f, "-0.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},  {-std::numeric_limits<float>::max(), "-3.4028235e+38"},
      {1e-6f, "1e-6"}, {0.00001f, "0.00001"},  {1e16f, "1e+16"}, {123456.5f, "123456.5"},
  };
  for (const Written& w : writes) EXPECT_EQ(memory::format_f32(w.value), w.text) << w.text;
  EXPECT_TRUE(memory::f32_json(inf).is_null());
  EXPECT_TRUE(memory::f32_json(std::nanf("")).is_null());
}

TEST(NumberRules, FreeFormNumbersKeepTheirText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-0", "0"},         {"0.000001", "1e-6"}, {"-0.0000025", "-2.5e-6"}, {"-0.0", "-0.0"}, {"1.50", "1.50"},
      {"0.00001", "0.00001"}, {"1e2", "1e2"},   {"1E2", "1E2"},           {"1e-6", "1e-6"}, {"1e400", "1e400"},
      {"12345678901234567890123456789012345678901234567890", "12345678901234567890123456789012345678901234567890"},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727"},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728"},
      {"18446744073709551616", "18446744073709551616"}, {"0.1", "0.1"}, {"2.5", "2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(memory::normalized_number_text(c.in), c.out) << c.in;

  auto value = json::json_from_str_verbatim(R"({"a":[-0,{"b":0.000001}],"c":"-0"})").value();
  EXPECT_EQ(json::render_json(memory::copy_free_form(value)).value(), R"({"a":[0,{"b":1e-6}],"c":"-0"})");
}

}  // namespace
}  // namespace dz::mcp
