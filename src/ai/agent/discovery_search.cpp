// The discovery search. Progress lines go to standard error so a long search
// can be watched; every LLM call the operator makes through its channel is
// written as a trace before its result is acted on.
#include <cmath>
#include <cstdio>
#include <limits>
#include <deque>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/region_claim.hpp"
#include "ai/agent/trace_persistence.hpp"
#include "ai/budget/budget_check.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {
namespace {

struct WorkItem {
  ProposalCandidate candidate;
  uint32_t repairs_left = 0;
};

struct MintCandidate {
  std::string artifact_text;
  std::string cell;
  int64_t candidate_atom = 0;
  double score = 0.0;
  bool terminal = false;
};

struct SearchState {
  DiscoveryReport report;
  bool improved = false;
  uint32_t idle_rounds = 0;
  std::optional<std::pair<double, int64_t>> verified;
  absl::flat_hash_map<std::string, double> archive;
  std::vector<MintCandidate> pending;
  std::deque<WorkItem> queue;
  bool terminal = false;
};

bool valid_score(double score) { return std::isfinite(score) && score > 0.0; }

// Transport failures and overload or server statuses pass; the search idles.
bool transient(const ProposalError& error) {
  if (error.kind != ProposalError::Kind::Llm) return false;
  if (error.llm.kind == llm::LlmClientError::Kind::Transport) return true;
  return error.llm.kind == llm::LlmClientError::Kind::Http &&
         (error.llm.status == 429 || (error.llm.status >= 500 && error.llm.status <= 599));
}

std::string compact(const json::JsonValue& value) { return json::render_json(value).value_or("null"); }

void progress(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

CheckRequest rank_request(const Goal& goal, std::string artifact_text) {
  return CheckRequest{goal, {}, {EvidenceItem{"candidate", std::move(artifact_text)}}, CheckKind::Rank};
}

std::string mint_display(const std::string& artifact_text) {
  if (auto parsed = json::json_from_str(artifact_text); parsed && parsed->is_object()) {
    const json::JsonValue* statement = parsed->as_object().find("statement");
    if (statement && statement->is_string()) return statement->as_string();
  }
  return artifact_text;
}

}  // namespace

Result<DiscoveryReport, AiError> AgentRuntime::run_discovery(const DiscoveryGoal& goal) {
  if (!config_.proposal_operator) return fail(AiError::agent("run_discovery requires a proposal_operator"));
  if (!config_.verifier) return fail(AiError::agent("run_discovery requires a verifier"));
  std::optional<CheckerIdentity> identity = config_.verifier->checker_identity();
  if (!identity) {
    return fail(AiError::agent("run_discovery verifier must be a deterministic checker (attestation is None)"));
  }
  RegionClaim claim = DZ_TRY(RegionClaim::take(graph_));
  const ProposalOperator& inventor = *config_.proposal_operator;
  const Verifier& verifier = *config_.verifier;
  ResolvedPrompt prompt = resolve(PromptId::Proposer);

  SearchState s;
  s.report.best_score = -std::numeric_limits<double>::infinity();
  std::optional<Termination> ended;

  // One operator call through a fresh channel; its calls are traced and
  // accounted once it returns, whatever it returned.
  auto operator_call = [&](auto&& invoke, bool note_reply, std::string* reply_note)
      -> Result<Result<std::vector<ProposalCandidate>, ProposalError>, AiError> {
    auto buffer = std::make_shared<CallBuffer>();
    auto result = invoke(CompletionChannel(usage_, budget_, start_, llm_, buffer));
    std::vector<RecordedCall> calls = std::move(*buffer);
    buffer->clear();
    if (note_reply) {
      if (!calls.empty() && calls.back().response()) {
        const llm::CompletionResponse& last = *calls.back().response();
        // The first 200 characters of the text, cut between code points.
        size_t count = 0, end = 0;
        while (end < last.content.size() && count < 200) {
          unsigned char c = static_cast<unsigned char>(last.content[end]);
          end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
          ++count;
        }
        std::string head = last.content.substr(0, std::min(end, last.content.size()));
        *reply_note = fmt::format("finish={}, tool_calls={}, text head: {}",
                                  llm::finish_reason_debug_name(last.finish_reason), last.tool_calls.size(), head);
      } else {
        reply_note->clear();
      }
    }
    DZ_CHECK(persist_llm_traces(graph_, usage_, start_, std::move(calls), prompt));
    return result;
  };

  auto cross_check_and_mint = [&]() -> Result<void, AiError> {
    if (s.pending.empty()) return {};
    std::vector<CheckRequest> requests;
    requests.reserve(s.pending.size());
    for (const MintCandidate& entry : s.pending) requests.push_back(rank_request(goal.goal, entry.artifact_text));
    auto verdicts = verifier.cross_check_batch(requests);
    if (!verdicts) return fail(AiError::agent(fmt::format("cross-check: {}", verdicts.error().display())));
    if (verdicts->size() != s.pending.size()) {
      return fail(AiError::agent("cross-check batch verdict count mismatch"));
    }
    for (size_t i = 0; i < s.pending.size(); ++i) {
      const MintCandidate& entry = s.pending[i];
      auto archived = s.archive.find(entry.cell);
      double bar = archived != s.archive.end() ? archived->second : goal.baseline_score;
      if (!(entry.score > bar)) continue;
      if (s.report.minted.size() >= goal.max_mints) continue;
      if (!(*verdicts)[i]) {
        ++s.report.cross_check_failures;
        continue;
      }
      s.archive[entry.cell] = entry.score;
      int64_t atom = DZ_TRY(from_graph(graph_.add_verified_artifact(entry.candidate_atom, goal.kind,
                                                                    identity->checker_id,
                                                                    identity->checker_version, entry.score)));
      s.report.minted.push_back(atom);
      progress(fmt::format("[discovery] minted {} (score {:.3f}): {}\n", atom, entry.score,
                           mint_display(entry.artifact_text)));
      s.terminal = s.terminal || entry.terminal;
      if (!s.verified || entry.score > s.verified->first) s.verified = {entry.score, atom};
    }
    s.pending.clear();
    return {};
  };

  const std::vector<std::string> elite_kinds = {"verified_construction", "verified_lemma", "candidate"};
  auto stop_error = [] { return fail(AiError::agent(std::string(kRunStopped))); };
  while (!ended) {
    if (stop_.is_cancelled()) return stop_error();
    refresh_wall(usage_, start_);
    if (auto checked = check_transition(budget_, usage_); !checked) {
      ended = Termination::from_budget(checked.error());
      break;
    }
    auto scored = DZ_TRY(from_graph(graph_.top_scored(elite_kinds, goal.archive_width)));
    std::vector<Elite> elites;
    elites.reserve(scored.size());
    for (const ScoredEntry& entry : scored) {
      auto parsed = json::json_from_str(entry.text);
      elites.push_back(Elite{parsed ? std::move(parsed).value() : json::JsonValue::null(), entry.id, entry.score});
    }
    ++usage_.proposals;
    const uint32_t round = usage_.proposals;
    ProposalContext context{goal, elites, prompt.text};
    std::string reply_note;
    auto proposed = DZ_TRY(operator_call(
        [&](CompletionChannel channel) { return inventor.propose(context, std::move(channel)); }, true, &reply_note));
    refresh_wall(usage_, start_);
    if (auto checked = check_call(budget_, usage_); !checked) {
      ended = Termination::from_budget(checked.error());
      break;
    }
    if (proposed) {
      if (proposed->empty()) {
        progress(reply_note.empty()
                     ? fmt::format("[discovery] barren round {}: operator yielded 0 candidates without an LLM reply\n",
                                   round)
                     : fmt::format("[discovery] barren round {}: 0 candidates ({})\n", round, reply_note));
        ++s.report.barren_rounds;
      }
      for (ProposalCandidate& candidate : *proposed) s.queue.push_back({std::move(candidate), config_.max_repairs});
    } else if (transient(proposed.error())) {
      progress(fmt::format("[discovery] round {}: proposer LLM unreachable (transient: {}); idle round, continuing\n",
                           round, proposed.error().display()));
      ++s.report.barren_rounds;
    } else {
      return fail(AiError::agent(fmt::format("proposer: {}", proposed.error().display())));
    }

    s.improved = false;
    while (!s.queue.empty() && !ended) {
      if (stop_.is_cancelled()) return stop_error();
      WorkItem item = std::move(s.queue.front());
      s.queue.pop_front();
      refresh_wall(usage_, start_);
      if (auto checked = check_transition(budget_, usage_); !checked) {
        ended = Termination::from_budget(checked.error());
        break;
      }
      ++usage_.checker_calls;
      std::string artifact_text = compact(item.candidate.artifact);
      auto verdict = verifier.score(rank_request(goal.goal, artifact_text));
      if (!verdict) return fail(AiError::agent(fmt::format("verifier: {}", verdict.error().display())));
      if (valid_score(verdict->score)) {
        ++s.report.valid_candidates;
        if (verdict->score > s.report.best_valid_score) s.report.best_valid_score = verdict->score;
      } else if (!s.report.sample_reject_reason) {
        s.report.sample_reject_reason = verdict->reason;
      }
      if (verdict->satisfied && std::isfinite(verdict->score)) {
        int64_t atom = DZ_TRY(from_graph(graph_.add_candidate(artifact_text, verdict->score)));
        if (verdict->score > s.report.best_score) {
          s.report.best_score = verdict->score;
          s.report.best_artifact = item.candidate.artifact;
          s.improved = true;
        }
        auto archived = s.archive.find(verdict->cell);
        double bar = archived != s.archive.end() ? archived->second : goal.baseline_score;
        if (verdict->score > bar) {
          s.pending.push_back({artifact_text, verdict->cell, atom, verdict->score, verdict->terminal});
        }
        continue;
      }
      if (item.repairs_left == 0) continue;
      RejectedCandidate rejected{verdict->reason, item.candidate.artifact};
      auto repaired = DZ_TRY(operator_call(
          [&](CompletionChannel channel) { return inventor.repair(context, rejected, std::move(channel)); }, false,
          nullptr));
      refresh_wall(usage_, start_);
      if (auto checked = check_call(budget_, usage_); !checked) {
        ended = Termination::from_budget(checked.error());
        break;
      }
      if (repaired) {
        for (ProposalCandidate& candidate : *repaired) s.queue.push_back({std::move(candidate), item.repairs_left - 1});
      } else if (!transient(repaired.error())) {
        return fail(AiError::agent(fmt::format("repair: {}", repaired.error().display())));
      }
    }
    if (stop_.is_cancelled()) return stop_error();
    DZ_CHECK(cross_check_and_mint());
    if (ended) break;
    if (s.terminal) {
      ended = Termination::of(TerminationKind::Success);
      break;
    }
    s.idle_rounds = s.improved ? 0 : s.idle_rounds + 1;
    progress(fmt::format("[discovery] round {}: valid {}, minted {}, best {:.3f}, idle {}/{}\n", round,
                         s.report.valid_candidates, s.report.minted.size(), s.report.best_score, s.idle_rounds,
                         goal.max_idle_rounds));
    if (!s.improved && s.idle_rounds >= goal.max_idle_rounds) {
      ended = Termination::of(std::isfinite(s.report.best_score) ? TerminationKind::Success
                                                                  : TerminationKind::Incomplete);
    }
  }
  s.report.chain_valid = DZ_TRY(from_graph(graph_.verify_chain())).valid;
  s.report.verified = s.verified ? std::optional<int64_t>(s.verified->second) : std::nullopt;
  s.report.proposals = usage_.proposals;
  s.report.checker_calls = usage_.checker_calls;
  s.report.terminated_by = *ended;
  return std::move(s.report);
}

}  // namespace dz::ai
