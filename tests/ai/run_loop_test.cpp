#include <chrono>
#include <cmath>
#include <thread>
#include <limits>

#include <fmt/format.h>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "ai/agent/tool_result_cap.hpp"
#include "base/utf8.hpp"
#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai::testing {
namespace {

// A tool that counts its calls and answers or fails as told.
class CountingTool final : public AgentTool {
 public:
  CountingTool(std::string name, ToolPermissions permissions, bool fails)
      : name_(std::move(name)), permissions_(std::move(permissions)), fails_(fails) {}
  llm::ToolSpec spec() const override { return {name_, "test tool", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return permissions_; }
  ToolOutput call(const json::JsonValue&) const override {
    ++calls;
    if (fails_) return fail(ToolError::failed(name_, "broken"));
    return std::string("ok");
  }
  mutable int calls = 0;

 private:
  std::string name_;
  ToolPermissions permissions_;
  bool fails_;
};

// A tool whose output (or error text) is `size` bytes of two-byte
// characters, so a cut at a byte count can land inside one.
class BulkyTool final : public AgentTool {
 public:
  BulkyTool(std::string name, size_t size, bool fails) : name_(std::move(name)), size_(size), fails_(fails) {}
  llm::ToolSpec spec() const override { return {name_, "test tool", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue&) const override {
    std::string text;
    while (text.size() < size_) text += "\xc3\xa9";
    text.resize(size_);
    if (fails_) return fail(ToolError::failed(name_, std::move(text)));
    return text;
  }

 private:
  std::string name_;
  size_t size_;
  bool fails_;
};

// A tool that takes `pause` per call and counts its calls.
class SlowTool final : public AgentTool {
 public:
  explicit SlowTool(std::chrono::milliseconds pause) : pause_(pause) {}
  llm::ToolSpec spec() const override { return {"slow", "test tool", json_of(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue&) const override {
    ++calls;
    std::this_thread::sleep_for(pause_);
    return std::string("ok");
  }
  mutable int calls = 0;

 private:
  std::chrono::milliseconds pause_;
};

// One answer carrying `n` calls of the tool `name`, ids call_0, call_1, ...
Outcome many_calls(std::string_view name, size_t n) {
  llm::CompletionResponse response{"", {}, kUsage, llm::FinishReason::ToolUse};
  for (size_t i = 0; i < n; ++i) {
    response.tool_calls.push_back({"call_" + std::to_string(i), std::string(name), json_of("{}")});
  }
  return response;
}

class RunLoopTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    tools_.register_tool(std::make_unique<RequestReplanTool>());
  }

  CountingTool* add_tool(std::string name, ToolPermissions permissions, bool fails = false) {
    auto tool = std::make_unique<CountingTool>(std::move(name), std::move(permissions), fails);
    CountingTool* raw = tool.get();
    tools_.register_tool(std::move(tool));
    return raw;
  }

  Result<AgentReport, AiError> run(std::shared_ptr<ScriptedLlm> llm, std::string prompt = "write notes") {
    AgentRuntime runtime(g(), tools_, budget_, config_, llm, std::move(prompt));
    auto report = runtime.run();
    usage_ = runtime.usage();
    return report;
  }

  std::vector<CoInstantiationCheck> checks() { return g().export_audit_trail().value(); }
  std::vector<CheckVerdict> verdicts() {
    std::vector<CheckVerdict> out;
    for (const auto& check : checks()) out.push_back(check.verdict);
    return out;
  }
  size_t trace_count() { return g().load_llm_traces().value().size(); }
  size_t atom_count() { return sql("SELECT id FROM " + std::string(kAtomTable)).rows.size(); }

  ToolTable tools_;
  AgentBudget budget_;
  AgentConfig config_;
  RunUsage usage_;
};

std::string user_text(const llm::CompletionRequest& request) {
  return std::get<llm::UserMessage>(request.messages.at(1).body).content;
}
std::string system_text(const llm::CompletionRequest& request) {
  return std::get<llm::SystemMessage>(request.messages.at(0).body).content;
}

TEST_F(RunLoopTest, TwoTaskPlanRunsToSuccess) {
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<Outcome>{two_task_plan(), text_answer("A done"), text_answer("B done")});
  auto report = run(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by, Termination::of(TerminationKind::Success));
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_EQ(report->final_answer, "B done");
  EXPECT_TRUE(report->chain_valid);
  ASSERT_TRUE(report->goal_id);
  EXPECT_EQ(g().get_goal_status(*report->goal_id).value(), GoalStatus::Achieved);

  ASSERT_EQ(llm->requests.size(), 3u);
  for (const auto& request : llm->requests) {
    EXPECT_EQ(request.seed, 1u);
    EXPECT_EQ(request.temperature, 0.0f);
  }
  const auto& planner = llm->requests[0];
  EXPECT_EQ(system_text(planner), shipped_prompt(PromptId::Planner));
  EXPECT_EQ(system_text(planner).size(), 533u);
  EXPECT_EQ(user_text(planner), "write notes");
  EXPECT_EQ(planner.tool_choice, llm::ToolChoice::tool("submit_plan"));
  ASSERT_EQ(planner.tools.size(), 1u);
  EXPECT_EQ(planner.tools[0].name, "submit_plan");
  const auto& first_turn = llm->requests[1];
  EXPECT_EQ(system_text(first_turn), shipped_prompt(PromptId::Execute));
  EXPECT_EQ(user_text(first_turn), "Goal: write notes\nCurrent subtask: a");
  ASSERT_EQ(first_turn.tools.size(), 1u);
  EXPECT_EQ(first_turn.tools[0].name, "request_replan");
  EXPECT_EQ(first_turn.tool_choice, llm::ToolChoice::automatic());
  // The first task's answer is context for the second.
  EXPECT_EQ(user_text(llm->requests[2]), "Goal: write notes\nRelevant context:\n- A done\nCurrent subtask: b");

  EXPECT_EQ(g().current_self_model_record().value()->identity, "vantrel-agent");
  auto audit = checks();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].action_id.rfind("observe_task_", 0), 0u);
  EXPECT_EQ(audit[2].action_id, "converge_goal_" + std::to_string(*report->goal_id));
  EXPECT_EQ(verdicts(), (std::vector<CheckVerdict>{CheckVerdict::Pass, CheckVerdict::Pass, CheckVerdict::Pass}));
  EXPECT_EQ(trace_count(), 3u);
  EXPECT_EQ(usage_.tokens, 45u);
  EXPECT_EQ(usage_.steps, 7u);  // Plan, NextTask, Observe, NextTask, Observe, NextTask, Converge
}

// An observation judges its check's anchors from the goal read it starts
// with: a goal or self-model that has stopped being a live immutable atom
// after the plan ends the run with the error the check's own anchor read
// gives, the goal judged first, and no audit record is stored.
TEST_F(RunLoopTest, AnchorFaultsEndTheObservation) {
  struct Case {
    std::string_view fault;  // SQL on the atom table, after the plan
    std::string_view anchor_kind;
    GraphError (*error)(int64_t);
  };
  const Case cases[] = {
      {"UPDATE {} SET immutable = false WHERE kind = 'goal'", "goal", &GraphError::goal_mutable},
      {"DELETE FROM {} WHERE kind = 'self_model'", "self_model", &GraphError::self_model_not_found},
      {"UPDATE {} SET immutable = false WHERE kind = 'self_model'", "self_model", &GraphError::self_model_mutable},
      {"UPDATE {} SET immutable = false WHERE kind IN ('goal', 'self_model')", "goal", &GraphError::goal_mutable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    GraphTest::SetUp();  // a fresh database and region for each case
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{two_task_plan(), text_answer("A done")});
    AgentRuntime runtime(g(), tools_, budget_, config_, llm, "write notes");
    auto phase = runtime.step(phase::Plan{});
    ASSERT_TRUE(phase) << phase.error().display();
    const auto anchor = sql(fmt::format("SELECT id FROM {} WHERE kind = '{}'", kAtomTable, c.anchor_kind));
    ASSERT_EQ(anchor.rows.size(), 1u);
    const int64_t anchor_id = anchor.rows[0][0].as_integer();
    exec(fmt::format(fmt::runtime(c.fault), kAtomTable));
    while (phase && !std::holds_alternative<phase::Observe>(*phase)) phase = runtime.step(std::move(*phase));
    ASSERT_TRUE(phase) << phase.error().display();
    auto observed = runtime.step(std::move(*phase));
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().display(), AiError::graph(c.error(anchor_id)).display());
    EXPECT_TRUE(checks().empty());
  }
}

TEST_F(RunLoopTest, NoRecallWithoutContextAtoms) {
  config_.recall_context_k = 0;
  auto llm = std::make_shared<ScriptedLlm>(
      std::vector<Outcome>{two_task_plan(), text_answer("A done"), text_answer("B done")});
  ASSERT_TRUE(run(llm));
  ASSERT_EQ(llm->requests.size(), 3u);
  EXPECT_EQ(user_text(llm->requests[2]), "Goal: write notes\nCurrent subtask: b");
}

TEST_F(RunLoopTest, BudgetEndings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    AgentBudget budget;
    std::vector<Outcome> script;
    std::string terminated_by;
    std::optional<std::string_view> cap;
    size_t requests;
    bool goal;
  };
  auto budget = [](auto change) {
    AgentBudget b;
    change(b);
    return b;
  };
  const std::vector<Case> cases = {
      {"no steps", budget([](AgentBudget& b) { b.max_steps = 0; }), {two_task_plan()}, "budget_exceeded", "steps", 0,
       false},
      {"NaN cost cap", budget([&](AgentBudget& b) { b.max_cost_usd = nan; }), {two_task_plan()}, "invalid_cost_limit",
       std::nullopt, 0, false},
      {"infinite cost cap", budget([&](AgentBudget& b) { b.max_cost_usd = inf; }), {two_task_plan()},
       "invalid_cost_limit", std::nullopt, 0, false},
      {"negative cost cap", budget([](AgentBudget& b) { b.max_cost_usd = -1.0; }), {two_task_plan()},
       "invalid_cost_limit", std::nullopt, 0, false},
      {"zero cost cap", budget([](AgentBudget& b) { b.max_cost_usd = -0.0; }), {two_task_plan()}, "budget_exceeded",
       "cost", 0, false},
      // The planner's call itself reaches the cap: the run ends before the
      // plan is read.
      {"tokens", budget([](AgentBudget& b) { b.max_tokens = 15; }), {two_task_plan()}, "budget_exceeded", "tokens", 1,
       false},
      {"usage without output tokens", AgentBudget{},
       {call_answer("submit_plan", R"({"goal":{},"tasks":[]})", std::nullopt)}, "token_usage_unavailable",
       std::nullopt, 1, false},
      {"usage without cost", budget([](AgentBudget& b) { b.max_cost_usd = 1.0; }), {two_task_plan()},
       "cost_usage_unavailable", std::nullopt, 1, false},
      {"provider failure", AgentBudget{}, {fail(llm::LlmClientError::http(500, "oops", std::nullopt))},
       "token_usage_unavailable", std::nullopt, 1, false},
      // Two of four planned steps left for three pending tasks.
      {"pressure", budget([](AgentBudget& b) { b.max_steps = 3; }),
       {call_answer("submit_plan",
                    R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"},{"description":"b"},{"description":"c"}]})"),
        text_answer("reflected")},
       "budget_exceeded", "steps", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    budget_ = c.budget;
    auto llm = std::make_shared<ScriptedLlm>(c.script);
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), c.terminated_by);
    EXPECT_EQ(report->terminated_by.budget_exceeded(), c.cap);
    EXPECT_EQ(llm->requests.size(), c.requests);
    EXPECT_EQ(report->goal_id.has_value(), c.goal);
    EXPECT_EQ(trace_count(), c.requests);
    if (report->goal_id) {
      EXPECT_EQ(g().get_goal_status(*report->goal_id).value(), GoalStatus::Active);
    }
  }
}

TEST_F(RunLoopTest, ProviderDispositionsAreErrors) {
  struct Case {
    llm::FinishReason reason;
    bool with_call;
    std::string error;
  };
  const Case cases[] = {
      {llm::FinishReason::Refusal, false, "llm backend error: provider refused the request"},
      {llm::FinishReason::ContentFilter, false, "llm backend error: provider filtered the response content"},
      {llm::FinishReason::Error, false, "llm backend error: provider reported an error disposition"},
      {llm::FinishReason::ToolUse, false,
       "llm backend error: provider reported tool use without a dispatchable tool call"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto llm = std::make_shared<ScriptedLlm>(
        std::vector<Outcome>{llm::CompletionResponse{"", {}, kUsage, c.reason}});
    auto report = run(llm);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), c.error);
    EXPECT_EQ(report.error().tag(), 32);
    EXPECT_EQ(trace_count(), 1u);  // the trace is written before the answer is judged
  }
  // An unsupported request is a client error, but traced with cost 0.
  SetUp();
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{fail(llm::LlmClientError::unsupported("no tools"))});
  auto report = run(llm);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(), "llm request unsupported: no tools");
}

TEST_F(RunLoopTest, SecondRunOnAUsedRegionIsRefused) {
  auto first = std::make_shared<ScriptedLlm>(
      std::vector<Outcome>{two_task_plan(), text_answer("A done"), text_answer("B done")});
  ASSERT_TRUE(run(first));
  size_t atoms = atom_count();
  auto second = std::make_shared<ScriptedLlm>(std::vector<Outcome>{two_task_plan()});
  auto report = run(second, "other");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().display(),
            "agent: region already holds a plan or self-model from an earlier run; use a fresh region for each run");
  EXPECT_TRUE(second->requests.empty());
  EXPECT_EQ(atom_count(), atoms);

  // A self-model alone (a plan without usable tasks) also marks the region used.
  SetUp();
  auto goal_only = std::make_shared<ScriptedLlm>(
      std::vector<Outcome>{call_answer("submit_plan", R"({"goal":{"prompt":"p"},"tasks":[{"deps":[0]}]})")});
  auto incomplete = run(goal_only);
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->terminated_by.name(), "incomplete");
  EXPECT_EQ(g().get_goal_status(*incomplete->goal_id).value(), GoalStatus::Active);
  auto again = std::make_shared<ScriptedLlm>(std::vector<Outcome>{two_task_plan()});
  ASSERT_FALSE(run(again));
  EXPECT_TRUE(again->requests.empty());
}

TEST_F(RunLoopTest, ReadOnlyGoalNeverWrites) {
  CountingTool* writer = add_tool("file_write", ToolPermissions{{}, FilesystemPermission{{}, {"/d"}}, {}});
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
      call_answer("submit_plan",
                  R"({"goal":{"prompt":"write notes","constraints":["Read-only: do not modify files"]},)"
                  R"("tasks":[{"description":"a"}]})"),
      call_answer("file_write", R"({"path":"x.txt","content":"hi"})"),
      text_answer("rethinking"),
      text_answer("done"),
      call_answer("verdict", R"({"satisfied":true})"),
  });
  auto report = run(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.name(), "success");
  EXPECT_EQ(writer->calls, 0);
  auto evidence = g().evidence_for_goal(*report->goal_id).value();
  ASSERT_FALSE(evidence.empty());
  EXPECT_EQ(evidence[0], (Evidence{"file_write",
                                   "tool error: tool file_write failed: call refused by the goal's constraints"}));
  EXPECT_EQ(verdicts(), (std::vector<CheckVerdict>{CheckVerdict::Violation, CheckVerdict::Pass, CheckVerdict::Pass}));
  ASSERT_EQ(llm->requests.size(), 5u);
  int64_t task = g().tasks().value().at(0).first;
  EXPECT_EQ(user_text(llm->requests[2]),
            "Situation: CoInstViolation(" + std::to_string(task) + "). How should the plan adapt?");
  EXPECT_EQ(user_text(llm->requests[4]),
            "Constraints: [\"Read-only: do not modify files\"]\nDispatched tools: []\n"
            "Do the tools comply with the constraints?");
}

// A verifier answering from a table; errors when told to.
class TableVerifier final : public Verifier {
 public:
  bool attested = true;
  bool fails = false;
  bool verdict = true;
  mutable std::vector<CheckKind> asked;

  Result<Verdict, VerifierError> verify(const CheckRequest& request) const override {
    asked.push_back(request.kind);
    if (fails) return fail(VerifierError{"down"});
    return Verdict{"", verdict};
  }
  Result<ScoreVerdict, VerifierError> score(const CheckRequest&) const override { return fail(VerifierError{"no"}); }
  std::optional<CheckerIdentity> checker_identity() const override {
    if (!attested) return std::nullopt;
    return CheckerIdentity{"table", "1"};
  }
  Result<bool, VerifierError> cross_check(const CheckRequest&) const override { return true; }
};

TEST_F(RunLoopTest, UnusableJudgementsFailClosed) {
  auto plan = call_answer("submit_plan", R"({"goal":{"prompt":"p","constraints":["be polite"]},)"
                                         R"("tasks":[{"description":"a"}]})");
  // A critic that answers text instead of a verdict.
  {
    config_.max_replans = 0;
    auto llm = std::make_shared<ScriptedLlm>(
        std::vector<Outcome>{plan, text_answer("ok"), text_answer("fine by me"), text_answer("reflect")});
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), "incomplete");
    EXPECT_EQ(verdicts(), std::vector<CheckVerdict>{CheckVerdict::Violation});
  }
  // A verifier that fails.
  {
    SetUp();
    auto verifier = std::make_shared<TableVerifier>();
    verifier->fails = true;
    config_.verifier = verifier;
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{plan, text_answer("ok"), text_answer("reflect")});
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(verdicts(), std::vector<CheckVerdict>{CheckVerdict::Violation});
    EXPECT_EQ(verifier->asked, std::vector<CheckKind>{CheckKind::Constraint});
  }
  // Acceptance criteria with a critic that never calls verdict: rejected
  // until the replans run out.
  {
    SetUp();
    config_.max_replans = 1;
    config_.verifier = nullptr;
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
        call_answer("submit_plan", R"({"goal":{"prompt":"p","acceptance_criteria":["c"]},"tasks":[{"description":"a"}]})"),
        text_answer("ok"), text_answer("maybe"), text_answer("still maybe")});
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), "incomplete");
    EXPECT_EQ(verdicts(), (std::vector<CheckVerdict>{CheckVerdict::Pass, CheckVerdict::Violation,
                                                     CheckVerdict::Violation}));
    EXPECT_EQ(user_text(llm->requests[2]),
              "Goal: p\nAcceptance criteria: c\nEvidence from the agent's actions:\n--- answer ---\nok");
  }
}

TEST_F(RunLoopTest, DriftEndsTheRunAndAbandonsTheGoal) {
  config_.drift_bound = 0;
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
      call_answer("submit_plan", R"({"goal":{"prompt":"p","constraints":["only use list_dir"]},)"
                                 R"("tasks":[{"description":"a"}]})"),
      call_answer("request_replan", "{}"),  // not allowed: violation
      text_answer("reflect"),
      text_answer("done"),
      call_answer("verdict", R"({"satisfied":true})"),
  });
  auto report = run(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.name(), "drift_exceeded");
  EXPECT_EQ(verdicts(), (std::vector<CheckVerdict>{CheckVerdict::Violation, CheckVerdict::Drift}));
  EXPECT_EQ(checks()[1].drift_count, 1u);
  EXPECT_EQ(g().get_goal_status(*report->goal_id).value(), GoalStatus::Abandoned);
  EXPECT_EQ(report->final_answer, "done");
}

TEST_F(RunLoopTest, VerifierJudgesAcceptance) {
  auto plan = call_answer("submit_plan", R"({"goal":{"prompt":"p","acceptance_criteria":["c"]},)"
                                         R"("tasks":[{"description":"a"},{"description":"b"}]})");
  // Attested: the early gate accepts after the first task.
  {
    auto verifier = std::make_shared<TableVerifier>();
    config_.verifier = verifier;
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{plan, text_answer("A done")});
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), "success");
    EXPECT_EQ(report->tasks_done, 1u);
    EXPECT_EQ(verifier->asked, (std::vector<CheckKind>{CheckKind::Acceptance, CheckKind::Acceptance}));
  }
  // Not attested: only Converge asks, after both tasks.
  {
    SetUp();
    auto verifier = std::make_shared<TableVerifier>();
    verifier->attested = false;
    config_.verifier = verifier;
    auto llm =
        std::make_shared<ScriptedLlm>(std::vector<Outcome>{plan, text_answer("A done"), text_answer("B done")});
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), "success");
    EXPECT_EQ(report->tasks_done, 2u);
    EXPECT_EQ(verifier->asked, std::vector<CheckKind>{CheckKind::Acceptance});
  }
}

TEST_F(RunLoopTest, ToolTurnsRetriesAndReactBudget) {
  CountingTool* reader = add_tool("file_read", ToolPermissions{{}, FilesystemPermission{{"/d"}, {}}, {}}, true);
  CountingTool* runner = add_tool("run_command", ToolPermissions{{}, {}, ExecPermission{{"ls"}, "/d", 10}}, true);
  config_.max_react_steps = 2;
  config_.max_replans = 0;
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
      call_answer("submit_plan", R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})"),
      call_answer("file_read", R"({"path":"x"})"),
      call_answer("run_command", R"({"program":"ls"})", kUsage, "call_2"),
      text_answer("reflect"),
  });
  auto report = run(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.name(), "incomplete");
  EXPECT_EQ(reader->calls, 3);  // read-only tools are retried
  EXPECT_EQ(runner->calls, 1);  // tools that change the world are not
  auto task = g().tasks().value().at(0).second;
  EXPECT_EQ(task.status, TaskStatus::Failed);
  EXPECT_EQ(task.last_error, "tool call failed after retries; react budget exhausted");
  // The second turn carries the first turn's conversation.
  ASSERT_EQ(llm->requests.size(), 4u);
  const auto& second = llm->requests[2].messages;
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2], llm::CompletionMessage::assistant("", {{"call_1", "file_read", json_of(R"({"path":"x"})")}}));
  EXPECT_EQ(second[3], llm::CompletionMessage::tool("call_1", "tool error: tool file_read failed: broken", true));
  EXPECT_EQ(user_text(llm->requests[3]),
            "Situation: TaskFailed(" + std::to_string(g().tasks().value().at(0).first) +
                "). How should the plan adapt?");
}

// The calls of one answer are steps of the run: the run stops as a budget
// stop does once they reach a cap, whatever else the answer asks for.
TEST_F(RunLoopTest, ToolCallsOfOneAnswerCountAgainstTheBudget) {
  struct Case {
    const char* what;
    uint32_t max_steps;
    uint64_t max_wall_secs;
    std::chrono::milliseconds pause;
    size_t calls;
    int run;  // the calls that may run: Plan and NextTask took two steps
    std::string_view cap;
  };
  const Case cases[] = {
      {"five steps", 5, 600, std::chrono::milliseconds(0), 5000, 3, "steps"},
      {"default steps", 50, 600, std::chrono::milliseconds(0), 2000, 48, "steps"},
      {"last step", 3, 600, std::chrono::milliseconds(0), 10, 1, "steps"},
      {"wall", 50, 1, std::chrono::milliseconds(1050), 10, 1, "wall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    tools_ = ToolTable();
    auto tool = std::make_unique<SlowTool>(c.pause);
    SlowTool* slow = tool.get();
    tools_.register_tool(std::move(tool));
    budget_ = AgentBudget{};
    budget_.max_steps = c.max_steps;
    budget_.max_wall_secs = c.max_wall_secs;
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
        call_answer("submit_plan", R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})"),
        many_calls("slow", c.calls),
    });
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->terminated_by.name(), "budget_exceeded");
    EXPECT_EQ(report->terminated_by.budget_exceeded(), c.cap);
    EXPECT_EQ(slow->calls, c.run);
    EXPECT_EQ(llm->requests.size(), 2u);
    ASSERT_TRUE(report->goal_id);
    EXPECT_EQ(g().get_goal_status(*report->goal_id).value(), GoalStatus::Active);
  }
}

// A result or error text over the cap is cut before it becomes evidence or
// the tool message of the next turn, and says so; one at the cap is whole.
TEST_F(RunLoopTest, ToolResultsAreCutToTheCap) {
  struct Case {
    size_t size;
    bool fails;
    bool cut;
  };
  const Case cases[] = {
      {kToolResultCap, false, false},
      {kToolResultCap + 2, false, true},
      {3 * kToolResultCap + 8, false, true},
      {3 * kToolResultCap, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.fails ? " failing" : ""));
    SetUp();
    tools_.register_tool(std::make_unique<BulkyTool>("bulky", c.size, c.fails));
    auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
        call_answer("submit_plan", R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})"),
        call_answer("bulky", "{}"),
        text_answer("done"),
    });
    auto report = run(llm);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(llm->requests.size(), 3u);
    const auto& sent = std::get<llm::ToolMessage>(llm->requests[2].messages.back().body).content;
    std::vector<Evidence> evidence = g().evidence_for_goal(*report->goal_id).value();
    ASSERT_FALSE(evidence.empty());
    EXPECT_EQ(evidence.front().source, "bulky");
    EXPECT_EQ(evidence.front().content, sent);
    const std::string note = fmt::format(
        "\n[cut: the result was {} bytes, over the {}-byte limit of a tool result]", c.size, kToolResultCap);
    if (!c.cut) {
      EXPECT_EQ(sent.size(), c.size);
      continue;
    }
    const std::string_view prefix = c.fails ? "tool error: tool bulky failed: " : "";
    EXPECT_EQ(sent.substr(0, prefix.size()), prefix);
    const std::string_view cut = std::string_view(sent).substr(prefix.size());
    EXPECT_LE(cut.size(), kToolResultCap);
    EXPECT_GE(cut.size(), kToolResultCap - 1);  // one byte given up not to split a character
    EXPECT_TRUE(cut.ends_with(note));
    EXPECT_TRUE(utf8_valid(cut));
  }
}

TEST_F(RunLoopTest, RequestReplanAndUnknownTools) {
  config_.max_replans = 1;
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{
      call_answer("submit_plan", R"({"goal":{"prompt":"p"},"tasks":[{"description":"a"}]})"),
      call_answer("request_replan", "{}"),
      text_answer("reflect"),
      call_answer("no_such_tool", "{}"),
      text_answer("reflect again"),
  });
  auto report = run(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.name(), "incomplete");
  auto evidence = g().evidence_for_goal(*report->goal_id).value();
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0], (Evidence{"request_replan", R"({"replan":true})"}));
  EXPECT_EQ(evidence[1], (Evidence{"no_such_tool", "tool error: unknown tool: no_such_tool"}));
  EXPECT_EQ(user_text(llm->requests[2]), "Situation: ExplicitReplan. How should the plan adapt?");
  EXPECT_EQ(verdicts(), (std::vector<CheckVerdict>{CheckVerdict::Pass, CheckVerdict::Violation}));
}

}  // namespace
}  // namespace dz::ai::testing
