// Which recorded LLM calls each trace eviction policy selects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/graph/trace_eviction.hpp"
#include "graph_fixture.hpp"
#include "json/json_reader.hpp"

namespace dz::ai {
namespace {

mem::AtomHit trace(int64_t id, std::string payload) {
  mem::AtomHit h;
  h.id = id;
  h.kind = "llm_trace";
  auto v = json::json_from_str(payload);
  EXPECT_TRUE(v) << payload;
  h.payload = v ? std::move(*v) : json::JsonValue();
  return h;
}

TEST(TraceEvictionTest, SelectionByPolicy) {
  const std::vector<mem::AtomHit> four = {
      trace(5, R"({"recorded_at_micros":100,"cost_usd":0.3})"),
      trace(9, R"({"recorded_at_micros":1.7e15,"cost_usd":0.5})"),
      trace(12, R"({"recorded_at_micros":"300","cost_usd":0.4})"),
      trace(20, R"({"recorded_at_micros":400,"cost_usd":0.2})"),
  };
  const std::vector<mem::AtomHit> odd_costs = {
      trace(1, R"({"cost_usd":0.5})"),
      trace(2, R"({"cost_usd":"1.0"})"),
      trace(3, R"({"cost_usd":null})"),
      trace(4, R"([])"),
      trace(5, R"({})"),
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    TraceEvictionPolicy policy;
    const std::vector<mem::AtomHit>* traces;
    int64_t now;
    std::vector<int64_t> selected;
  };
  const Case cases[] = {
      {"keep 0", TraceEvictionPolicy::keep_last_n(0), &four, 0, {5, 9, 12, 20}},
      {"keep 2", TraceEvictionPolicy::keep_last_n(2), &four, 0, {5, 9}},
      {"keep 4", TraceEvictionPolicy::keep_last_n(4), &four, 0, {}},
      {"keep max", TraceEvictionPolicy::keep_last_n(UINT64_MAX), &four, 0, {}},
      // Unreadable times (a fraction, a string) count as recorded at 0.
      {"age 0 at 350", TraceEvictionPolicy::by_age(0), &four, 350, {5, 9, 12}},
      {"age 0 at 401", TraceEvictionPolicy::by_age(0), &four, 401, {5, 9, 12, 20}},
      {"age 0 at 100", TraceEvictionPolicy::by_age(0), &four, 100, {9, 12}},
      {"age 0 at 0", TraceEvictionPolicy::by_age(0), &four, 0, {}},
      {"age 300 at 400", TraceEvictionPolicy::by_age(300), &four, 400, {9, 12}},
      {"negative age", TraceEvictionPolicy::by_age(-1000), &four, 0, {5, 9, 12, 20}},
      {"most negative age saturates", TraceEvictionPolicy::by_age(kMin), &four, 10, {5, 9, 12, 20}},
      {"largest age saturates low", TraceEvictionPolicy::by_age(kMax), &four, -10, {}},
      {"cost 1.0", *TraceEvictionPolicy::by_total_cost(1.0), &four, 0, {9, 5}},
      {"cost 0.6 (0.2 + 0.4 sums above it)", *TraceEvictionPolicy::by_total_cost(0.6), &four, 0, {12, 9, 5}},
      {"cost 0.59", *TraceEvictionPolicy::by_total_cost(0.59), &four, 0, {12, 9, 5}},
      {"cost 0.2", *TraceEvictionPolicy::by_total_cost(0.2), &four, 0, {12, 9, 5}},
      {"cost 10", *TraceEvictionPolicy::by_total_cost(10.0), &four, 0, {}},
      {"cost 0", *TraceEvictionPolicy::by_total_cost(0.0), &four, 0, {20, 12, 9, 5}},
      {"unreadable costs are 0", *TraceEvictionPolicy::by_total_cost(0.0), &odd_costs, 0, {1}},
      {"negative zero", *TraceEvictionPolicy::by_total_cost(-0.0), &odd_costs, 0, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_traces_to_evict(c.policy, *c.traces, c.now), c.selected) << c.name;
  }
  EXPECT_TRUE(select_traces_to_evict(TraceEvictionPolicy::keep_last_n(0), {}, 0).empty());
}

TEST(TraceEvictionTest, CostLimitMustBeFiniteAndNonnegative) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY), -1.0, -1e-300}) {
    EXPECT_FALSE(TraceEvictionPolicy::by_total_cost(bad).has_value()) << bad;
  }
  for (double good : {0.0, -0.0, 1e-300, 1e300}) {
    EXPECT_TRUE(TraceEvictionPolicy::by_total_cost(good).has_value()) << good;
  }
}

}  // namespace
}  // namespace dz::ai

namespace dz::ai::testing {
namespace {

class TraceEvictionGraphTest : public GraphTest {};

TEST_F(TraceEvictionGraphTest, ForgetsOnlySelectedTraces) {
  const int64_t goal = *g().add_goal(Goal{"g", {}, {}, std::nullopt});
  const int64_t self = *g().set_self_model(SelfModel{"me", std::nullopt});
  std::vector<int64_t> traces;
  for (double cost : {0.3, 0.5, 0.4, 0.2}) {
    traces.push_back(*g().record_llm_call("h", "m", json::JsonValue::null(), cost, nullptr));
  }
  EXPECT_EQ(*g().evict_traces(TraceEvictionPolicy::keep_last_n(4)), 0u);
  EXPECT_EQ(*g().evict_traces(*TraceEvictionPolicy::by_total_cost(1.0)), 2u);
  auto left = g().load_llm_traces();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_FALSE(atom(traces[0]).has_value());
  EXPECT_TRUE(atom(traces[2]).has_value());
  EXPECT_EQ(*g().evict_traces(TraceEvictionPolicy::keep_last_n(0)), 2u);
  EXPECT_TRUE(g().load_llm_traces()->empty());
  EXPECT_TRUE(atom(goal).has_value());
  EXPECT_TRUE(atom(self).has_value());
  EXPECT_EQ(outcome(BeliefGraph("nope", engine_).evict_traces(TraceEvictionPolicy::keep_last_n(0))),
            "region 'nope' not found (call create_region first)");
}

TEST_F(TraceEvictionGraphTest, TrippedTokenStopsTheEviction) {
  ASSERT_TRUE(g().record_llm_call("h", "m", json::JsonValue::null(), std::nullopt, nullptr));
  ASSERT_TRUE(g().record_llm_call("h", "m", json::JsonValue::null(), std::nullopt, nullptr));
  CancelFlag token = CancelFlag::make();
  db_->set_cancel(token);
  token.cancel();
  // The trace read itself is cancellable, so a tripped token stops even a
  // call that would select nothing.
  auto nothing = g().evict_traces(TraceEvictionPolicy::keep_last_n(5));
  auto stopped = g().evict_traces(TraceEvictionPolicy::keep_last_n(0));
  db_->set_cancel(CancelFlag());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().memory_error() && stopped.error().memory_error()->is_interrupted());
  EXPECT_FALSE(nothing);
  EXPECT_EQ(g().load_llm_traces()->size(), 2u);
}

}  // namespace
}  // namespace dz::ai::testing
