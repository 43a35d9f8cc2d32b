#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

#include "base/chacha.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "llm/lib/canonical.hpp"
#include "llm/lib/completion.hpp"
#include "llm/stub.hpp"

namespace dz::llm {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) { return json::json_from_str(text).value(); }

CompletionRequest hi_request() {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::user("hi"));
  return r;
}

CompletionRequest full_request() {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::system("s"));
  r.messages.push_back(CompletionMessage::user("u"));
  r.messages.push_back(CompletionMessage::assistant("", {ToolCall{"c1", "f", parse(R"({"b":1,"a":"x"})")}}));
  r.messages.push_back(CompletionMessage::tool("c1", "ok", false));
  r.tools.push_back(ToolSpec{"g", "G", parse(R"({"type":"object"})")});
  r.tools.push_back(ToolSpec{"f", "F", parse("{}")});
  r.tool_choice = ToolChoice::tool("f");
  r.max_tokens = 100;
  r.temperature = 0.7f;
  r.effort = ReasoningEffort::High;
  r.stop = {"END"};
  r.seed = 42;
  return r;
}

TEST(CanonicalText, MatchesTheTwoReferenceExamples) {
  EXPECT_EQ(completion_request_canonical(hi_request()),
            R"({"effort":null,"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"output_schema":null,)"
            R"("seed":null,"stop":[],"temperature":null,"tool_choice":"auto","tools":[]})");
  EXPECT_EQ(completion_request_canonical(full_request()),
            R"({"effort":"high","max_tokens":100,"messages":[{"content":"s","role":"system"},)"
            R"({"content":"u","role":"user"},{"content":"","role":"assistant","tool_calls":[{"arguments":)"
            R"({"a":"x","b":1},"id":"c1","name":"f"}]},{"call_id":"c1","content":"ok","is_error":false,"role":"tool"}],)"
            R"("output_schema":null,"seed":42,"stop":["END"],"temperature":0.7,"tool_choice":{"name":"f","type":"tool"},)"
            R"("tools":[{"description":"F","input_schema":{},"name":"f"},{"description":"G","input_schema":)"
            R"({"type":"object"},"name":"g"}]})");
}

TEST(CanonicalText, FloatRuleUsesTheShortestDigitsOfTheFloat) {
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"},           {1.0f, "1.0"},        {100.0f, "100.0"},       {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},         {1.5e13f, "1.5e+13"}, {1.25f, "1.25"},         {0.05f, "0.05"},
      {0.0f, "0.0"},           {-0.0f, "-0.0"},      {-2.5f, "-2.5"},         {1e12f, "1000000000000.0"},
      {123456.7f, "123456.7"}, {3.4028235e38f, "3.4028235e+38"},           {1e-45f, "1e-45"},
      {0.1f, "0.1"},           {16777216.0f, "16777216.0"},                {1.2345678e-5f, "0.000012345678"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_f32(value), text) << value;

  for (float special : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
    CompletionRequest with = hi_request();
    with.temperature = special;
    EXPECT_EQ(completion_request_canonical(with), completion_request_canonical(hi_request()));
    EXPECT_EQ(completion_request_hash("m", with), completion_request_hash("m", hi_request()));
  }
}

TEST(CanonicalText, EdgeValuesOfEachMember) {
  CompletionRequest r;
  r.messages.push_back(CompletionMessage::assistant("a\n\t\x01/\xC3\xA9\x7F\"\\"));
  r.messages.push_back(CompletionMessage::tool("x", "y", true));
  r.max_tokens = 0;
  r.stop = {""};
  r.tool_choice = ToolChoice::tool("");
  r.output_schema = parse(R"({"z":1.50,"a":[true,null,-3.0e-5]})");
  r.seed = UINT64_MAX;
  EXPECT_EQ(completion_request_canonical(r),
            "{\"effort\":null,\"max_tokens\":0,\"messages\":[{\"content\":\"a\\n\\t\\u0001/\xC3\xA9\x7F\\\"\\\\\","
            "\"role\":\"assistant\",\"tool_calls\":[]},{\"call_id\":\"x\",\"content\":\"y\",\"is_error\":true,"
            "\"role\":\"tool\"}],\"output_schema\":{\"a\":[true,null,-3.0e-5],\"z\":1.50},\"seed\":18446744073709551615,"
            "\"stop\":[\"\"],\"temperature\":null,\"tool_choice\":{\"name\":\"\",\"type\":\"tool\"},\"tools\":[]}");
}

TEST(CanonicalHash, OrderOfToolsIsIgnoredButEverythingElseCounts) {
  const CompletionRequest base = full_request();
  const std::string h = completion_request_hash("gpt-5", base);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  CompletionRequest reordered = full_request();
  std::swap(reordered.tools[0], reordered.tools[1]);
  EXPECT_EQ(completion_request_hash("gpt-5", reordered), h);

  EXPECT_NE(completion_request_hash("gpt-5-mini", base), h);
  CompletionRequest messages_swapped = full_request();
  std::swap(messages_swapped.messages[0], messages_swapped.messages[1]);
  EXPECT_NE(completion_request_hash("gpt-5", messages_swapped), h);
  CompletionRequest stops = full_request();
  stops.stop = {"b", "a"};
  CompletionRequest stops_swapped = full_request();
  stops_swapped.stop = {"a", "b"};
  EXPECT_NE(completion_request_hash("gpt-5", stops), completion_request_hash("gpt-5", stops_swapped));

  // Equal names keep their request order.
  CompletionRequest twins = hi_request();
  twins.tools = {ToolSpec{"t", "first", JsonValue()}, ToolSpec{"t", "second", JsonValue()},
                 ToolSpec{"s", "", JsonValue()}, ToolSpec{"ts", "", JsonValue()}};
  const std::string text = completion_request_canonical(twins);
  EXPECT_LT(text.find("\"first\""), text.find("\"second\""));
  EXPECT_LT(text.find("\"name\":\"s\""), text.find("\"first\""));
  EXPECT_LT(text.find("\"second\""), text.find("\"name\":\"ts\""));
}

TEST(CanonicalHash, EqualsBlake3OfModelIdZeroByteAndText) {
  if (!testing::have_program("b3sum")) GTEST_SKIP() << "b3sum not installed";
  testing::TempDir dir;
  const std::string file = dir.path() + "/input";
  const CompletionRequest r = full_request();
  {
    std::ofstream out(file, std::ios::binary);
    out << "claude-sonnet-4-5" << '\0' << completion_request_canonical(r);
  }
  const std::string cmd = "b3sum --no-names " + file;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(completion_request_hash("claude-sonnet-4-5", r), std::string(buf, 64));
}

// Random requests against a Python reference (json.dumps with sorted keys and
// no spaces, plus the float rule).
class RandomRequests {
 public:
  explicit RandomRequests(uint64_t seed) : rng_(ChaCha12Rng::from_u64(seed)) {}

  uint32_t below(uint32_t n) { return rng_.next_below(n); }

  std::string text() {
    static const char* const kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", "\x01",
                                          "\x1f", "\x7f", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                          "\xE2\x80\xA8", "{", "}", "0", "name"};
    std::string s;
    for (uint32_t n = below(8); n > 0; --n) s += kPieces[below(std::size(kPieces))];
    if (below(8) == 0) s.push_back('\0');
    return s;
  }

  JsonValue value(int depth) {
    switch (depth > 3 ? below(4) : below(6)) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(below(2) == 1);
      case 2: return JsonValue::from_i64(static_cast<int64_t>(rng_.next_u64() >> below(64)) * (below(2) ? 1 : -1));
      case 3: return JsonValue::string(text());
      case 4: {
        json::JsonArray items;
        for (uint32_t n = below(4); n > 0; --n) items.push_back(value(depth + 1));
        return JsonValue::array(std::move(items));
      }
      default: {
        std::vector<json::JsonMember> members;
        for (uint32_t n = below(4); n > 0; --n) members.emplace_back(text(), value(depth + 1));
        return JsonValue::object(json::JsonObject::from_members(std::move(members)));
      }
    }
  }

  float temperature() {
    switch (below(5)) {
      case 0: return std::bit_cast<float>(rng_.next_u32());  // any bits, NaN and infinities included
      case 1: return static_cast<float>(below(2001)) / 1000.0f;
      case 2: return std::ldexp(static_cast<float>(below(1 << 20)), static_cast<int>(below(80)) - 60);
      case 3: return std::numeric_limits<float>::quiet_NaN();
      default: return static_cast<float>(below(200));
    }
  }

  // The request and its description for the reference script.
  std::pair<CompletionRequest, JsonValue> request() {
    CompletionRequest r;
    json::JsonObject d;
    json::JsonArray messages;
    for (uint32_t n = below(5); n > 0; --n) {
      json::JsonArray m;
      switch (below(4)) {
        case 0:
        case 1: {
          const bool system = below(2) == 0;
          std::string c = text();
          m = {JsonValue::string(system ? "system" : "user"), JsonValue::string(c)};
          r.messages.push_back(system ? CompletionMessage::system(c) : CompletionMessage::user(c));
          break;
        }
        case 2: {
          std::string c = text();
          std::vector<ToolCall> calls;
          json::JsonArray dc;
          for (uint32_t k = below(3); k > 0; --k) {
            ToolCall call{text(), text(), value(0)};
            dc.push_back(JsonValue::array({JsonValue::string(call.id), JsonValue::string(call.name), call.arguments}));
            calls.push_back(std::move(call));
          }
          m = {JsonValue::string("assistant"), JsonValue::string(c), JsonValue::array(std::move(dc))};
          r.messages.push_back(CompletionMessage::assistant(c, std::move(calls)));
          break;
        }
        default: {
          std::string id = text(), c = text();
          bool err = below(2) == 1;
          m = {JsonValue::string("tool"), JsonValue::string(id), JsonValue::string(c), JsonValue::boolean(err)};
          r.messages.push_back(CompletionMessage::tool(id, c, err));
        }
      }
      messages.push_back(JsonValue::array(std::move(m)));
    }
    d.set("messages", JsonValue::array(std::move(messages)));

    json::JsonArray tools;
    static const char* const kNames[] = {"a", "ab", "b", "search", "\xC3\xA9", "A", ""};
    for (uint32_t n = below(4); n > 0; --n) {
      ToolSpec t{kNames[below(std::size(kNames))], text(), value(0)};
      tools.push_back(JsonValue::array({JsonValue::string(t.name), JsonValue::string(t.description), t.input_schema}));
      r.tools.push_back(std::move(t));
    }
    d.set("tools", JsonValue::array(std::move(tools)));

    switch (below(3)) {
      case 0: d.set("tool_choice", JsonValue::string("auto")); break;
      case 1:
        r.tool_choice = ToolChoice::any();
        d.set("tool_choice", JsonValue::string("any"));
        break;
      default: {
        std::string name = text();
        r.tool_choice = ToolChoice::tool(name);
        d.set("tool_choice", JsonValue::array({JsonValue::string("tool"), JsonValue::string(name)}));
      }
    }
    d.set("max_tokens", JsonValue());
    if (below(2)) {
      r.max_tokens = rng_.next_u32();
      d.set("max_tokens", JsonValue::from_u64(*r.max_tokens));
    }
    d.set("temperature_bits", JsonValue());
    if (below(3)) {
      r.temperature = temperature();
      d.set("temperature_bits", JsonValue::from_u64(std::bit_cast<uint32_t>(*r.temperature)));
    }
    d.set("effort", JsonValue());
    if (below(2)) {
      r.effort = static_cast<ReasoningEffort>(below(4));
      d.set("effort", JsonValue::string(std::string(reasoning_effort_text(*r.effort))));
    }
    d.set("output_schema", JsonValue::array());
    if (below(2)) {
      r.output_schema = value(0);
      d.set("output_schema", JsonValue::array({JsonValue::boolean(true), *r.output_schema}));
    }
    json::JsonArray stop;
    for (uint32_t n = below(3); n > 0; --n) {
      r.stop.push_back(text());
      stop.push_back(JsonValue::string(r.stop.back()));
    }
    d.set("stop", JsonValue::array(std::move(stop)));
    d.set("seed", JsonValue());
    if (below(2)) {
      r.seed = rng_.next_u64();
      d.set("seed", JsonValue::from_u64(*r.seed));
    }
    return {std::move(r), JsonValue::object(std::move(d))};
  }

 private:
  ChaCha12Rng rng_;
};

TEST(CanonicalText, RandomRequestsMatchThePythonReference) {
  if (!testing::have_program("python3")) GTEST_SKIP() << "python3 not installed";
  testing::TempDir dir;
  const std::string in = dir.path() + "/requests.jsonl", out = dir.path() + "/canonical.txt";
  RandomRequests gen(0x11c0ffee);
  std::vector<std::string> ours;
  {
    std::ofstream f(in, std::ios::binary);
    for (int i = 0; i < 1000; ++i) {
      auto [request, description] = gen.request();
      ours.push_back(completion_request_canonical(request));
      f << json::render_json(description).value() << '\n';
    }
  }
  const std::string script = testing::test_source_dir() + "/canonical_oracle.py";
  const std::string cmd = "python3 '" + script + "' '" + in + "' '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::string line;
  size_t i = 0;
  while (std::getline(f, line)) {
    ASSERT_LT(i, ours.size());
    ASSERT_EQ(ours[i], line) << "request " << i;
    ++i;
  }
  EXPECT_EQ(i, ours.size());
}

TEST(CompletionRequest, WithToolsReplacesTheList) {
  CompletionRequest r = full_request();
  CompletionRequest replaced = std::move(r).with_tools({ToolSpec{"only", "", JsonValue()}});
  ASSERT_EQ(replaced.tools.size(), 1u);
  EXPECT_EQ(replaced.tools[0].name, "only");
  EXPECT_EQ(replaced.messages.size(), 4u);
}

}  // namespace
}  // namespace dz::llm
