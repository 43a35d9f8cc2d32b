// Which recorded LLM calls each trace eviction policy selects; trace
// eviction and guarded eviction over a graph's region.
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
  // A policy that selects nothing answers 0 under a tripped token; one that
  // selects something is stopped before it forgets.
  auto nothing = g().evict_traces(TraceEvictionPolicy::keep_last_n(5));
  auto stopped = g().evict_traces(TraceEvictionPolicy::keep_last_n(0));
  auto other_reads = g().load_llm_traces();
  db_->set_cancel(CancelFlag());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().memory_error() && stopped.error().memory_error()->is_interrupted());
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_EQ(*nothing, 0u);
  // The read was let through for this call only.
  EXPECT_FALSE(other_reads);
  EXPECT_EQ(g().load_llm_traces()->size(), 2u);
}

class GuardedEvictionTest : public GraphTest {
 public:
  int64_t expired_atom(std::string kind, bool immutable) {
    mem::AtomInput a;
    a.agent_record = true;  // of any kind, the runtime's too
    a.kind = std::move(kind);
    a.text = "expired " + a.kind;
    a.payload = json_of("{}");
    a.expires_at = 1;
    a.immutable = immutable;
    auto id = mem::remember(*engine_, "r", a, {}, nullptr);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }
  // Stored rows, expired or not.
  uint64_t stored_atoms() { return sql("SELECT id FROM " + std::string(kAtomTable)).rows.size(); }
  bool stored(int64_t id) {
    return !sql("SELECT id FROM " + std::string(kAtomTable) + " WHERE id = " + std::to_string(id)).rows.empty();
  }
};

constexpr std::string_view kRefused =
    "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)";

TEST_F(GuardedEvictionTest, UnforcedPurgeRefusedWhileAGuardedKindLives) {
  const auto purge = mem::EvictionPolicy::purge_region();
  // Each guarded kind on its own refuses the purge, mutable or not; forced,
  // the purge takes it with everything else.
  for (const char* kind : {"audit", "self_model", "verified_construction", "verified_lemma"}) {
    SCOPED_TRACE(kind);
    raw_atom("fact", "kept", "{}", true);
    raw_atom(kind, "guarded", "{}", std::string_view(kind) == "audit");
    auto refused = g().evict_guarded(purge, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(GraphError::Kind::EvictionRefused));
    EXPECT_EQ(refused.error().display(), kRefused);
    EXPECT_EQ(stored_atoms(), 2u);
    EXPECT_EQ(*g().evict_guarded(purge, true), 2u);
    EXPECT_EQ(stored_atoms(), 0u);
  }
  // The graph's own writes are guarded too.
  const int64_t goal = *g().add_goal(Goal{"g", {}, {}, std::nullopt});
  const int64_t self = *g().set_self_model(SelfModel{"me", goal});
  const int64_t action = *g().add_task(Task{"act", TaskStatus::Pending, 0, std::nullopt}, {}, goal);
  CoInstantiationCheck check;
  check.action_id = "act";
  check.goal_ref = goal;
  check.self_model_ref = self;
  auto audit = g().record_check(check, action);
  ASSERT_TRUE(audit) << audit.error().display();
  EXPECT_EQ(outcome(g().evict_guarded(purge, false)), kRefused);
  EXPECT_EQ(*g().evict_guarded(purge, true), 4u);
}

TEST_F(GuardedEvictionTest, PurgeWithoutGuardedKindsRemovesEverything) {
  raw_atom("fact", "a", "{}", true);
  raw_atom("task", "b", "{}");
  // Traces and candidates are not what the guard protects.
  ASSERT_TRUE(g().record_llm_call("h", "m", json::JsonValue::null(), std::nullopt, nullptr));
  ASSERT_TRUE(g().add_candidate("art", 0.5));
  EXPECT_EQ(*g().evict_guarded(mem::EvictionPolicy::purge_region(), false), 4u);
  EXPECT_EQ(stored_atoms(), 0u);
  EXPECT_EQ(*g().evict_guarded(mem::EvictionPolicy::purge_region(), false), 0u);
}

TEST_F(GuardedEvictionTest, OtherPoliciesSpareImmutableAtomsForcedOrNot) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "unforced");
    const int64_t audit = expired_atom("audit", true);
    const int64_t mutable_fact = expired_atom("fact", false);
    const int64_t fixed_fact = expired_atom("fact", true);
    EXPECT_EQ(*g().evict_guarded(mem::EvictionPolicy::expired(), force), 1u);
    EXPECT_TRUE(stored(audit));
    EXPECT_FALSE(stored(mutable_fact));
    EXPECT_TRUE(stored(fixed_fact));
  }
}

TEST_F(GuardedEvictionTest, MissingRegionIsTheEnginesError) {
  BeliefGraph nope("nope", engine_);
  for (bool force : {false, true}) {
    EXPECT_EQ(outcome(nope.evict_guarded(mem::EvictionPolicy::purge_region(), force)),
              "region 'nope' not found (call create_region first)");
  }
  EXPECT_EQ(outcome(nope.evict_guarded(mem::EvictionPolicy::expired(), false)),
            "region 'nope' not found (call create_region first)");
}

}  // namespace
}  // namespace dz::ai::testing
