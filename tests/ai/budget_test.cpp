#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ai/budget/budget_check.hpp"

namespace dz::ai {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Check = Result<void, BudgetError> (*)(const AgentBudget&, const RunUsage&);

std::string outcome_text(const Result<void, BudgetError>& r) { return r ? "ok" : r.error().display(); }

TEST(BudgetError, TextsAndTerminations) {
  struct Case {
    BudgetError error;
    std::string_view display;
    std::string_view termination;
  };
  const Case cases[] = {
      {BudgetError::exceeded(BudgetCap::Steps), "budget exceeded: Steps", "budget_exceeded"},
      {BudgetError::exceeded(BudgetCap::CheckerCalls), "budget exceeded: CheckerCalls", "budget_exceeded"},
      {BudgetError::usage_unavailable(UsageFigure::Tokens),
       "token usage is unavailable; the token budget cannot be checked", "token_usage_unavailable"},
      {BudgetError::usage_unavailable(UsageFigure::Cost), "cost is unavailable; the cost budget cannot be checked",
       "cost_usage_unavailable"},
      {BudgetError::invalid_cost_limit(), "max_cost_usd must be finite and nonnegative", "invalid_cost_limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.termination_name(), c.termination);
  }
  const std::string_view reports[] = {"steps", "tokens", "wall", "cost", "proposals", "checker_calls"};
  for (uint8_t code = 0; code < 6; ++code) {
    EXPECT_EQ(budget_cap_report_name(static_cast<BudgetCap>(code)), reports[code]);
  }
}

TEST(BudgetCheck, MaxCostValidity) {
  struct Case {
    std::optional<double> cap;
    bool valid;
  };
  const Case cases[] = {{std::nullopt, true}, {0.0, true},  {-0.0, true},  {1e300, true},
                        {kNaN, false},        {kInf, false}, {-kInf, false}, {-1.0, false},
                        {-1e-300, false}};
  for (const auto& c : cases) {
    AgentBudget budget;
    budget.max_cost_usd = c.cap;
    EXPECT_EQ(max_cost_is_valid(budget), c.valid) << (c.cap ? *c.cap : -999);
  }
}

// Each row breaks several caps at once; the first failing test in each
// check's order must decide.
TEST(BudgetCheck, FirstFailingTestDecidesInEachOrder) {
  struct Case {
    const char* what;
    AgentBudget budget;
    RunUsage usage;
    std::string transition;
    std::string call;
  };
  auto budget = [](std::optional<double> cost) {
    AgentBudget b;
    b.max_steps = 3;
    b.max_tokens = 100;
    b.max_wall_secs = 10;
    b.max_cost_usd = cost;
    b.max_proposals = 2;
    b.max_checker_calls = 2;
    return b;
  };
  RunUsage fresh;
  RunUsage all_over{false, 100, false, kNaN, 10, 3, 2, 2};
  RunUsage tokens_over_wall_over{true, 100, true, 5.0, 10, 0, 0, 0};
  RunUsage wall_and_cost{true, 0, true, 5.0, 10, 0, 0, 0};
  RunUsage cost_unknown_and_wall{true, 0, false, 0.0, 10, 0, 0, 0};
  RunUsage cost_nan_known{true, 0, true, kNaN, 0, 0, 0, 0};
  RunUsage counters_only{true, 0, true, 0.0, 0, 0, 2, 2};
  RunUsage checkers_only{true, 0, true, 0.0, 0, 0, 0, 2};
  RunUsage just_under{true, 99, true, 0.99, 9, 2, 1, 1};
  const Case cases[] = {
      {"fresh", budget(std::nullopt), fresh, "ok", "ok"},
      {"just under every cap", budget(1.0), just_under, "ok", "ok"},
      {"invalid limit beats everything", budget(kNaN), all_over, "max_cost_usd must be finite and nonnegative",
       "max_cost_usd must be finite and nonnegative"},
      {"steps before tokens; call skips steps", budget(1.0), all_over, "budget exceeded: Steps",
       "token usage is unavailable; the token budget cannot be checked"},
      {"tokens before wall", budget(std::nullopt), tokens_over_wall_over, "budget exceeded: Tokens",
       "budget exceeded: Tokens"},
      {"transition: wall before cost; call: cost before wall", budget(1.0), wall_and_cost, "budget exceeded: Wall",
       "budget exceeded: Cost"},
      {"unknown cost under a cap", budget(1.0), cost_unknown_and_wall, "budget exceeded: Wall",
       "cost is unavailable; the cost budget cannot be checked"},
      {"unknown cost without a cap is ignored", budget(std::nullopt), RunUsage{true, 0, false, kNaN, 0, 0, 0, 0},
       "ok", "ok"},
      {"NaN cost counts as unavailable", budget(1.0), cost_nan_known,
       "cost is unavailable; the cost budget cannot be checked",
       "cost is unavailable; the cost budget cannot be checked"},
      {"negative zero cap is reached by zero cost", budget(-0.0), fresh, "budget exceeded: Cost",
       "budget exceeded: Cost"},
      {"proposals before checker calls; call ignores both", budget(std::nullopt), counters_only,
       "budget exceeded: Proposals", "ok"},
      {"checker calls", budget(std::nullopt), checkers_only, "budget exceeded: CheckerCalls", "ok"},
      {"zero steps cap", [] { AgentBudget b; b.max_steps = 0; return b; }(), fresh, "budget exceeded: Steps", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome_text(check_transition(c.budget, c.usage)), c.transition);
    EXPECT_EQ(outcome_text(check_call(c.budget, c.usage)), c.call);
  }
}

TEST(BudgetCheck, CodesOfFailures) {
  AgentBudget budget;
  budget.max_tokens = 15;
  RunUsage usage;
  usage.tokens = 15;
  auto failure = check_transition(budget, usage);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), BudgetError::exceeded(BudgetCap::Tokens));
}

TEST(RunUsage, WallSecondsDropFractionsAndNeverGoNegative) {
  RunClock::time_point start{std::chrono::seconds(1000)};
  struct Case {
    std::chrono::milliseconds offset;
    uint64_t wall;
  };
  const Case cases[] = {{std::chrono::milliseconds(0), 0},     {std::chrono::milliseconds(999), 0},
                        {std::chrono::milliseconds(1000), 1},  {std::chrono::milliseconds(61999), 61},
                        {std::chrono::milliseconds(-5000), 0}, {std::chrono::milliseconds(-1), 0}};
  for (const auto& c : cases) {
    RunUsage usage;
    usage.wall_secs = 77;
    refresh_wall(usage, start, start + c.offset);
    EXPECT_EQ(usage.wall_secs, c.wall) << c.offset.count();
  }
}

// --- accounting against a model that recomputes everything from the whole
// history instead of updating step by step.

llm::CompletionResponse with_usage(uint32_t in, uint32_t out, std::optional<double> cost) {
  llm::CompletionResponse r;
  r.content = "x";
  r.usage = llm::TokenUsage{in, out, cost};
  return r;
}

RecordedCall recorded(Result<llm::CompletionResponse, llm::LlmClientError> outcome) {
  return RecordedCall::make({}, "m", llm::in_process_identity(), outcome);
}

TEST(RunUsage, AccountingRuleByOutcome) {
  struct Case {
    const char* what;
    Result<llm::CompletionResponse, llm::LlmClientError> outcome;
    RunUsage expected;
  };
  llm::CompletionResponse no_usage;
  const Case cases[] = {
      {"usage with cost", with_usage(10, 5, 0.5), {true, 115, true, 1.5, 0, 4, 0, 0}},
      {"usage without cost", with_usage(10, 5, std::nullopt), {true, 115, false, 1.0, 0, 4, 0, 0}},
      {"negative cost", with_usage(1, 1, -0.5), {true, 102, false, 0.5, 0, 4, 0, 0}},
      {"no usage", no_usage, {false, 100, false, 1.0, 0, 4, 0, 0}},
      {"unsupported", fail(llm::LlmClientError::unsupported("u")), {true, 100, true, 1.0, 0, 4, 0, 0}},
      {"backend", fail(llm::LlmClientError::backend("b")), {false, 100, false, kNaN, 0, 4, 0, 0}},
      {"http", fail(llm::LlmClientError::http(500, "", {})), {false, 100, false, kNaN, 0, 4, 0, 0}},
      {"transport", fail(llm::LlmClientError::transport("t")), {false, 100, false, kNaN, 0, 4, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunUsage usage{true, 100, true, 1.0, 0, 4, 0, 0};
    account(usage, recorded(c.outcome));
    EXPECT_EQ(usage.tokens_known, c.expected.tokens_known);
    EXPECT_EQ(usage.tokens, c.expected.tokens);
    EXPECT_EQ(usage.cost_known, c.expected.cost_known);
    if (std::isnan(c.expected.cost_usd)) {
      EXPECT_TRUE(std::isnan(usage.cost_usd));
    } else {
      EXPECT_EQ(usage.cost_usd, c.expected.cost_usd);
    }
    EXPECT_EQ(usage.steps, 4u);
  }
}

TEST(RunUsage, TokensWrapAroundMakesThemUnknownAndKeepsTheFigure) {
  RunUsage usage;
  usage.tokens = std::numeric_limits<uint64_t>::max() - 14;
  account(usage, recorded(with_usage(10, 4, 0.0)));  // lands exactly on the maximum
  EXPECT_TRUE(usage.tokens_known);
  EXPECT_EQ(usage.tokens, std::numeric_limits<uint64_t>::max());
  account(usage, recorded(with_usage(0, 1, 0.0)));
  EXPECT_FALSE(usage.tokens_known);
  EXPECT_EQ(usage.tokens, std::numeric_limits<uint64_t>::max());
  account(usage, recorded(with_usage(0, 0, 0.0)));  // a flag gone false stays false
  EXPECT_FALSE(usage.tokens_known);
  AgentBudget uncapped;
  uncapped.max_tokens = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(check_call(uncapped, usage).error(), BudgetError::usage_unavailable(UsageFigure::Tokens));
}

struct Step {
  enum class Kind { Usage, NoUsage, Unsupported, OtherError } kind;
  uint32_t in = 0, out = 0;
  std::optional<double> cost;
};

RunUsage model_usage(uint64_t start_tokens, const std::vector<Step>& history) {
  RunUsage m;
  m.tokens = start_tokens;
  // Tokens: the start plus every counted call up to the first that cannot be
  // counted (no usage, a billed failure, or a sum past 64 bits).
  unsigned __int128 exact = start_tokens;
  for (const Step& s : history) {
    if (s.kind == Step::Kind::Unsupported) continue;
    if (s.kind != Step::Kind::Usage) {
      m.tokens_known = false;
      break;
    }
    exact += s.in;
    exact += s.out;
    if (exact > std::numeric_limits<uint64_t>::max()) {
      m.tokens_known = false;
      break;
    }
    m.tokens = static_cast<uint64_t>(exact);
  }
  // Cost: known only while every call carried a valid cost and every prefix
  // sum stays valid; a billed failure poisons the figure for good.
  bool poisoned = false;
  double sum = 0.0;
  for (const Step& s : history) {
    if (s.kind == Step::Kind::Unsupported) continue;
    if (s.kind == Step::Kind::NoUsage) {
      m.cost_known = false;
      continue;
    }
    if (s.kind == Step::Kind::OtherError) {
      m.cost_known = false;
      poisoned = true;
      continue;
    }
    if (!s.cost) {
      m.cost_known = false;
      continue;
    }
    sum += *s.cost;
    if (!std::isfinite(*s.cost) || *s.cost < 0 || !std::isfinite(sum) || sum < 0) m.cost_known = false;
  }
  m.cost_usd = poisoned ? kNaN : sum;
  return m;
}

TEST(RunUsage, RandomHistoriesMatchModel) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  const double costs[] = {0.0, -0.0, 0.25, 1e-9, 3.5, 1e308, -0.01, kNaN, kInf, -kInf};
  for (int round = 0; round < 2000; ++round) {
    uint64_t start = pick(2) ? 0 : std::numeric_limits<uint64_t>::max() - pick(1u << 20) * uint64_t{4096};
    RunUsage usage;
    usage.tokens = start;
    std::vector<Step> history;
    const uint32_t length = pick(12);
    for (uint32_t i = 0; i < length; ++i) {
      Step s;
      uint32_t roll = pick(20);
      if (roll < 14) {
        s.kind = Step::Kind::Usage;
        s.in = pick(4) ? pick(5000) : std::numeric_limits<uint32_t>::max() - pick(3);
        s.out = pick(4) ? pick(5000) : std::numeric_limits<uint32_t>::max();
        if (pick(5)) s.cost = pick(3) ? costs[pick(5)] : costs[pick(10)];
      } else if (roll < 16) {
        s.kind = Step::Kind::NoUsage;
      } else if (roll < 18) {
        s.kind = Step::Kind::Unsupported;
      } else {
        s.kind = Step::Kind::OtherError;
      }
      history.push_back(s);
      Result<llm::CompletionResponse, llm::LlmClientError> outcome;
      switch (s.kind) {
        case Step::Kind::Usage:
          outcome = with_usage(s.in, s.out, s.cost);
          break;
        case Step::Kind::NoUsage:
          outcome = llm::CompletionResponse{};
          break;
        case Step::Kind::Unsupported:
          outcome = fail(llm::LlmClientError::unsupported("u"));
          break;
        case Step::Kind::OtherError: {
          const llm::LlmClientError errors[] = {llm::LlmClientError::backend("b"),
                                                llm::LlmClientError::http(503, "", 1),
                                                llm::LlmClientError::transport("t")};
          outcome = fail(errors[pick(3)]);
          break;
        }
      }
      account(usage, recorded(outcome));
    }
    RunUsage m = model_usage(start, history);
    ASSERT_EQ(usage.tokens_known, m.tokens_known) << "round " << round;
    ASSERT_EQ(usage.tokens, m.tokens) << "round " << round;
    ASSERT_EQ(usage.cost_known, m.cost_known) << "round " << round;
    ASSERT_TRUE(usage.cost_usd == m.cost_usd || (std::isnan(usage.cost_usd) && std::isnan(m.cost_usd)))
        << "round " << round << ": " << usage.cost_usd << " vs " << m.cost_usd;
    // The call check must never pass on figures that could not be counted.
    AgentBudget capped;
    capped.max_tokens = std::numeric_limits<uint64_t>::max();
    capped.max_cost_usd = std::numeric_limits<double>::max();
    if (!m.tokens_known || !m.cost_known) {
      ASSERT_FALSE(check_call(capped, usage)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace dz::ai
