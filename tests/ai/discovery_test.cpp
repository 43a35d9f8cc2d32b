#include <cmath>
#include <functional>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "ai/propose/llm_proposer.hpp"
#include "graph_fixture.hpp"
#include "json/json_writer.hpp"

namespace dz::ai::testing {
namespace {

using Candidates = std::vector<ProposalCandidate>;
using OperatorResult = Result<Candidates, ProposalError>;

ProposalCandidate candidate(std::string_view artifact) { return {"python-proposed", json_of(artifact)}; }

// Proposes from a script (then nothing), optionally through the channel;
// repairs by asking a function.
class ScriptedOperator final : public ProposalOperator {
 public:
  std::vector<std::function<OperatorResult(CompletionChannel&)>> rounds;
  std::function<OperatorResult(const RejectedCandidate&)> repairer;
  mutable size_t proposals = 0;
  mutable std::vector<std::string> repaired;

  OperatorResult propose(const ProposalContext& context, CompletionChannel channel) const override {
    seen_elites.push_back(context.elites.size());
    size_t i = proposals++;
    if (i < rounds.size()) return rounds[i](channel);
    return Candidates{};
  }
  OperatorResult repair(const ProposalContext&, const RejectedCandidate& rejected, CompletionChannel) const override {
    repaired.push_back(json::render_json(rejected.artifact).value() + " " + rejected.reason);
    if (repairer) return repairer(rejected);
    return Candidates{};
  }
  mutable std::vector<size_t> seen_elites;
};

// Scores {"x": n, "cell": c?} as n in cell c (default "c"); satisfied unless
// "bad" is set.
class ScoringVerifier final : public Verifier {
 public:
  bool attested = true;
  std::optional<size_t> verdict_count;  // answer this many cross-check verdicts
  bool cross_fails = false;
  mutable std::vector<std::string> cross_checked;

  Result<Verdict, VerifierError> verify(const CheckRequest&) const override { return Verdict{"", true}; }
  Result<ScoreVerdict, VerifierError> score(const CheckRequest& request) const override {
    auto artifact = json::json_from_str(request.evidence.at(0).text).value();
    ScoreVerdict verdict;
    if (!artifact.is_object()) return ScoreVerdict{"not an object", "c", 0.0, false, false};
    const auto& o = artifact.as_object();
    verdict.score = o.find("x") ? std::stod(o.find("x")->number_text()) : 0.0;
    verdict.cell = o.find("cell") ? o.find("cell")->as_string() : "c";
    verdict.satisfied = !o.find("bad");
    verdict.terminal = o.find("terminal") != nullptr;
    verdict.reason = verdict.satisfied ? "" : "bad candidate";
    return verdict;
  }
  std::optional<CheckerIdentity> checker_identity() const override {
    if (!attested) return std::nullopt;
    return CheckerIdentity{"scorer", "2"};
  }
  Result<bool, VerifierError> cross_check(const CheckRequest& request) const override {
    cross_checked.push_back(request.evidence.at(0).text);
    return !cross_fails;
  }
  Result<std::vector<bool>, VerifierError> cross_check_batch(std::span<const CheckRequest> requests) const override {
    auto verdicts = Verifier::cross_check_batch(requests);
    if (verdicts && verdict_count) verdicts->resize(*verdict_count);
    return verdicts;
  }
};

class DiscoveryTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    operator_ = std::make_shared<ScriptedOperator>();
    verifier_ = std::make_shared<ScoringVerifier>();
    config_.proposal_operator = operator_;
    config_.verifier = verifier_;
    goal_.goal.prompt = "find x";
  }

  Result<DiscoveryReport, AiError> search(std::shared_ptr<ScriptedLlm> llm = std::make_shared<ScriptedLlm>(
                                              std::vector<Outcome>{})) {
    AgentRuntime runtime(g(), tools_, budget_, config_, llm, "");
    ::testing::internal::CaptureStderr();
    auto report = runtime.run_discovery(goal_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return report;
  }

  void propose_once(std::vector<std::string_view> artifacts) {
    operator_->rounds.push_back([artifacts](CompletionChannel&) -> OperatorResult {
      Candidates out;
      for (auto a : artifacts) out.push_back(candidate(a));
      return out;
    });
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < stderr_.size()) {
      size_t end = stderr_.find('\n', start);
      out.push_back(stderr_.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  ToolTable tools_;
  AgentBudget budget_;
  AgentConfig config_;
  DiscoveryGoal goal_;
  std::shared_ptr<ScriptedOperator> operator_;
  std::shared_ptr<ScoringVerifier> verifier_;
  std::string stderr_;
};

TEST_F(DiscoveryTest, StartRefusals) {
  config_.verifier = nullptr;
  config_.proposal_operator = nullptr;
  EXPECT_EQ(search().error().display(), "agent: run_discovery requires a proposal_operator");
  config_.proposal_operator = operator_;
  EXPECT_EQ(search().error().display(), "agent: run_discovery requires a verifier");
  config_.verifier = verifier_;
  verifier_->attested = false;
  EXPECT_EQ(search().error().display(),
            "agent: run_discovery verifier must be a deterministic checker (attestation is None)");
  EXPECT_EQ(operator_->proposals, 0u);
}

TEST_F(DiscoveryTest, MintsImprovementsThenGoesIdle) {
  propose_once({R"({"x":1})", R"({"x":2})"});
  auto report = search();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.name(), "success");
  ASSERT_EQ(report->minted.size(), 2u);
  EXPECT_EQ(report->verified, report->minted[1]);
  EXPECT_EQ(report->best_score, 2.0);
  EXPECT_EQ(json::render_json(*report->best_artifact).value(), R"({"x":2})");
  EXPECT_EQ(report->valid_candidates, 2u);
  EXPECT_EQ(report->proposals, 6u);
  EXPECT_EQ(report->checker_calls, 2u);
  EXPECT_EQ(report->barren_rounds, 5u);
  EXPECT_TRUE(report->chain_valid);
  std::vector<std::string> out = lines();
  ASSERT_EQ(out.size(), 2u + 1u + 5u * 2u);
  EXPECT_EQ(out[0], "[discovery] minted " + std::to_string(report->minted[0]) + R"( (score 1.000): {"x":1})");
  EXPECT_EQ(out[1], "[discovery] minted " + std::to_string(report->minted[1]) + R"( (score 2.000): {"x":2})");
  EXPECT_EQ(out[2], "[discovery] round 1: valid 2, minted 2, best 2.000, idle 0/5");
  EXPECT_EQ(out[3], "[discovery] barren round 2: operator yielded 0 candidates without an LLM reply");
  EXPECT_EQ(out.back(), "[discovery] round 6: valid 2, minted 2, best 2.000, idle 5/5");
  // Later rounds see the minted artifacts and their candidates as elites.
  EXPECT_EQ(operator_->seen_elites[0], 0u);
  EXPECT_EQ(operator_->seen_elites[1], 4u);
  auto verified = g().export_verified_artifact(report->minted[1]).value();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->checker_id, "scorer");
  EXPECT_EQ(verified->checker_version, "2");
  EXPECT_EQ(verified->artifact, R"({"x":2})");
}

TEST_F(DiscoveryTest, BarrenSearchIsIncomplete) {
  auto report = search();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->terminated_by.name(), "incomplete");
  EXPECT_EQ(report->proposals, 5u);
  EXPECT_EQ(report->barren_rounds, 5u);
  EXPECT_EQ(report->best_score, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(report->verified);
  EXPECT_EQ(lines().back(), "[discovery] round 5: valid 0, minted 0, best -inf, idle 5/5");
}

TEST_F(DiscoveryTest, ArchiveOrderAndCells) {
  struct Case {
    std::vector<std::string_view> artifacts;
    std::vector<std::string> minted;  // artifact texts in minting order
  };
  const std::vector<Case> cases = {
      {{R"({"x":0.5})", R"({"x":0.7})"}, {R"({"x":0.5})", R"({"x":0.7})"}},
      {{R"({"x":0.7})", R"({"x":0.5})"}, {R"({"x":0.7})"}},
      {{R"({"x":0.7})", R"({"cell":"d","x":0.5})"}, {R"({"x":0.7})", R"({"cell":"d","x":0.5})"}},
      // Accepted with score 0: stored, never valid, not above the baseline.
      {{R"({"x":0})", R"({"x":-1})"}, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    propose_once(c.artifacts);
    goal_.max_idle_rounds = 0;
    auto report = search();
    ASSERT_TRUE(report) << report.error().display();
    std::vector<std::string> minted;
    for (int64_t atom : report->minted) minted.push_back(g().export_verified_artifact(atom).value()->artifact);
    EXPECT_EQ(minted, c.minted);
  }
}

TEST_F(DiscoveryTest, CheckerBudgetMintsWhatWasScored) {
  budget_.max_checker_calls = 2;
  propose_once({R"({"x":1})", R"({"x":2})", R"({"x":3})"});
  auto report = search();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->terminated_by.name(), "budget_exceeded");
  EXPECT_EQ(report->terminated_by.budget_exceeded(), "checker_calls");
  EXPECT_EQ(report->checker_calls, 2u);
  EXPECT_EQ(report->minted.size(), 2u);
}

TEST_F(DiscoveryTest, CrossCheckFailures) {
  propose_once({R"({"x":1})", R"({"x":2})"});
  verifier_->verdict_count = 1;
  auto mismatch = search();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "agent: cross-check batch verdict count mismatch");
  EXPECT_EQ(g().top_scored(std::vector<std::string>{"candidate"}, 10).value().size(), 2u);
  EXPECT_TRUE(g().top_scored(std::vector<std::string>{"verified_construction"}, 10).value().empty());

  SetUp();
  propose_once({R"({"x":1})"});
  verifier_->cross_fails = true;
  goal_.max_idle_rounds = 0;
  auto rejected = search();
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->cross_check_failures, 1u);
  EXPECT_TRUE(rejected->minted.empty());
  EXPECT_EQ(rejected->terminated_by.name(), "success");  // an accepted candidate with a finite best score
}

TEST_F(DiscoveryTest, RepairsAlongOneChain) {
  config_.max_repairs = 2;
  propose_once({R"({"bad":1,"x":1})"});
  operator_->repairer = [](const RejectedCandidate& rejected) -> OperatorResult {
    auto artifact = rejected.artifact;
    int x = std::stoi(artifact.as_object().find("x")->number_text());
    return Candidates{candidate(R"({"bad":1,"x":)" + std::to_string(x + 1) + "}")};
  };
  goal_.max_idle_rounds = 0;
  auto report = search();
  ASSERT_TRUE(report);
  EXPECT_EQ(operator_->repaired,
            (std::vector<std::string>{R"({"bad":1,"x":1} bad candidate)", R"({"bad":1,"x":2} bad candidate)"}));
  EXPECT_EQ(report->checker_calls, 3u);
  EXPECT_EQ(report->terminated_by.name(), "incomplete");
  EXPECT_EQ(report->valid_candidates, 3u);  // valid scores, but never satisfied
}

TEST_F(DiscoveryTest, OperatorFailures) {
  struct Case {
    ProposalError error;
    std::optional<std::string> fails_with;
  };
  const Case cases[] = {
      {ProposalError::from_llm(llm::LlmClientError::transport("reset")), std::nullopt},
      {ProposalError::from_llm(llm::LlmClientError::http(503, "busy", std::nullopt)), std::nullopt},
      {ProposalError::from_llm(llm::LlmClientError::http(429, "slow", 3)), std::nullopt},
      {ProposalError::from_llm(llm::LlmClientError::http(400, "bad", std::nullopt)), "agent: proposer: llm http 400: bad"},
      {ProposalError::from_llm(llm::LlmClientError::backend("x")), "agent: proposer: llm backend error: x"},
      {ProposalError::failed("nope"), "agent: proposer: proposal operator failed: nope"},
  };
  for (const Case& c : cases) {
    SetUp();
    goal_.max_idle_rounds = 0;
    operator_->rounds.push_back([&](CompletionChannel&) -> OperatorResult { return fail(c.error); });
    auto report = search();
    if (c.fails_with) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), *c.fails_with);
    } else {
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->barren_rounds, 1u);
      EXPECT_EQ(lines().at(0), "[discovery] round 1: proposer LLM unreachable (transient: " + c.error.display() +
                                   "); idle round, continuing");
    }
  }
}

TEST_F(DiscoveryTest, ChannelCallsAreTracedAndBudgeted) {
  // The operator passes on the channel's budget refusal: the search ends on
  // its own budget check, not with the operator's failure.
  budget_.max_tokens = 15;
  operator_->rounds.push_back([](CompletionChannel& channel) -> OperatorResult {
    llm::CompletionRequest request;
    request.messages.push_back(llm::CompletionMessage::user("go"));
    DZ_TRY(channel.call(request));
    DZ_TRY(channel.call(request));
    return Candidates{};
  });
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{text_answer("one")});
  auto report = search(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->terminated_by.budget_exceeded(), "tokens");
  auto traces = g().load_llm_traces().value();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].second.as_object().find("content")->as_string(), "one");
}

TEST_F(DiscoveryTest, LlmProposerEndToEnd) {
  ProposerSettings settings;
  settings.artifact_schema = json_of(R"({"type":"object"})");
  config_.proposal_operator = std::make_shared<LlmProposer>(settings);
  goal_.max_idle_rounds = 1;
  llm::CompletionResponse answer{"", {{"1", "propose", json_of(R"({"x":3})")}, {"2", "propose", json_of(R"({"bad":1,"x":1})")}},
                                 kUsage, llm::FinishReason::ToolUse};
  llm::CompletionResponse repaired{R"(Fixed: {"candidates": [{"x": 4, "cell": "e"}]})", {}, kUsage,
                                   llm::FinishReason::Stop};
  llm::CompletionResponse nothing{"no idea", {}, kUsage, llm::FinishReason::Stop};
  auto llm = std::make_shared<ScriptedLlm>(std::vector<Outcome>{answer, repaired, nothing, nothing});
  auto report = search(llm);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->minted.size(), 2u);
  EXPECT_EQ(report->best_score, 4.0);
  ASSERT_GE(llm->requests.size(), 3u);
  EXPECT_EQ(std::get<llm::SystemMessage>(llm->requests[0].messages[0].body).content,
            shipped_prompt(PromptId::Proposer));
  EXPECT_EQ(std::get<llm::UserMessage>(llm->requests[1].messages[1].body).content,
            "Goal: find x\nThis candidate was REJECTED by the checker:\n{\"bad\":1,\"x\":1}\nRejection reason: bad "
            "candidate\nFix the specific error and call the propose tool once with a corrected candidate.");
  EXPECT_EQ(lines().at(lines().size() - 2),
            "[discovery] barren round 2: 0 candidates (finish=Stop, tool_calls=0, text head: no idea)");
  EXPECT_EQ(g().load_llm_traces().value().size(), llm->requests.size());
}

}  // namespace
}  // namespace dz::ai::testing
