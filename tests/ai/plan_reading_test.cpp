#include "ai/agent/plan_reading.hpp"

#include <gtest/gtest.h>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {
namespace {

json::JsonValue json_of(std::string_view text) { return json::json_from_str(text).value(); }

TEST(PlanReading, SubmitPlanToolSpec) {
  llm::ToolSpec spec = submit_plan_tool_spec();
  EXPECT_EQ(spec.name, "submit_plan");
  EXPECT_EQ(spec.description, "Submit the goal and the ordered subtasks.");
  EXPECT_EQ(json::render_json(spec.input_schema).value(),
            R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
            R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
            R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},)"
            R"("description":{"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],)"
            R"("type":"object"})");
}

TEST(PlanReading, TolerantReading) {
  struct Case {
    const char* arguments;
    std::optional<SubmittedPlan> plan;
  };
  const Case cases[] = {
      {R"([1])", std::nullopt},
      {R"({"tasks":[]})", std::nullopt},
      {R"({"goal":{"prompt":"p","acceptance_criteria":["c1",2,"c2"],"constraints":"[\"k\"]"},)"
       R"("tasks":[{"description":"a"},{"description":"b","deps":[0]}]})",
       SubmittedPlan{"p", {"c1", "c2"}, {"k"}, {{"a", {}}, {"b", {0}}}}},
      // A goal as JSON text reads like the object; a plain sentence gives nothing.
      {R"({"goal":"{\"prompt\":\"q\",\"constraints\":[\"x\"]}","tasks":"[{\"description\":\"t\"}]"})",
       SubmittedPlan{"q", {}, {"x"}, {{"t", {}}}}},
      {R"({"goal":"write notes please","tasks":[{"description":"t"}]})", SubmittedPlan{"", {}, {}, {{"t", {}}}}},
      {R"({"goal":7,"tasks":{"description":"t"}})", SubmittedPlan{}},
      {R"({"goal":{"prompt":3,"acceptance_criteria":"not a list"}})", SubmittedPlan{}},
      // Unusable entries are skipped; only plain digit indices count.
      {R"({"goal":{},"tasks":[{"deps":[0]},"x",{"description":"a","deps":["0",-1,1.5,1e2,18446744073709551616,2,0]},)"
       R"({"description":"b","deps":"[0, 0]"}]})",
       SubmittedPlan{"", {}, {}, {{"a", {2, 0}}, {"b", {0, 0}}}}},
      {R"({"goal":{},"tasks":[{"description":5}]})", SubmittedPlan{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_submitted_plan(json_of(c.arguments)), c.plan) << c.arguments;
  }
}

TEST(PlanReading, OnlyEarlierEntriesBecomeDependencies) {
  EXPECT_EQ(earlier_dependencies(PlanTask{"a", {1}}, 0), std::vector<size_t>{});
  EXPECT_EQ(earlier_dependencies(PlanTask{"b", {0, 0, 1, 5}}, 1), (std::vector<size_t>{0, 0}));
  EXPECT_EQ(earlier_dependencies(PlanTask{"c", {2, 1, 0}}, 3), (std::vector<size_t>{2, 1, 0}));
}

}  // namespace
}  // namespace dz::ai
