// What a scripted agent run and a graph workload leave behind, pinned: every
// atom (id, kind, text, payload, flags, times), every edge, the audit chain's
// hashes, the chain reports, the LLM requests and the run's report, under a
// fixed clock so that the bytes repeat however often the engine reads it. Set DZ_WRITE_GOLDEN=1 to rewrite
// the expected file after an intended change of stored records.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_script.hpp"
#include "ai/agent/agent_runtime.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"
#include "mem/atoms/clock.hpp"
#include "source_dir.hpp"

namespace dz::ai::testing {
namespace {

constexpr int64_t kNow = int64_t{1'700'000'000} * 1'000'000;
int64_t fixed_clock() { return kNow; }

// A lookup tool: answers from its argument alone, fails for key "bad".
class LookupTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override {
    return {"lookup", "Look a fact up by key.", json_of(R"({"type":"object"})")};
  }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue& args) const override {
    const json::JsonValue* key = args.is_object() ? args.as_object().find("key") : nullptr;
    if (key == nullptr || !key->is_string()) return fail(ToolError::failed("lookup", "no key"));
    if (key->as_string() == "bad") return fail(ToolError::failed("lookup", "unknown key"));
    return R"({"key":")" + key->as_string() + R"(","value":"v-)" + key->as_string() + R"("})";
  }
};

class AgentGoldenTest : public GraphTest {
 protected:
  void SetUp() override {
    mem::set_clock_for_testing(fixed_clock);
    GraphTest::SetUp();
    tools_.register_tool(std::make_unique<RequestReplanTool>());
    tools_.register_tool(std::make_unique<LookupTool>());
  }
  void TearDown() override { mem::set_clock_for_testing(nullptr); }

  static void print_rows(std::ostringstream& out, std::string_view label, const sql::QueryResult& rows) {
    for (const auto& row : rows.rows) {
      out << label;
      for (const auto& v : row) out << " | " << (v.is_null() ? std::string_view("NULL") : v.as_text());
      out << "\n";
    }
  }

  // Every stored row of the region's atoms and the edges, one line each.
  void dump_store(std::ostringstream& out) {
    auto atoms = sql("SELECT CAST(id AS TEXT), CAST(region_id AS TEXT), kind, text_content, CAST(payload AS TEXT), "
                     "CAST(score AS TEXT), CAST(confidence AS TEXT), CAST(immutable AS TEXT), "
                     "CAST(created_at AS TEXT), CAST(expires_at AS TEXT), CAST(embedding AS TEXT) FROM " +
                     std::string(kAtomTable) + " ORDER BY id");
    print_rows(out, "atom", atoms);
    auto edges = sql("SELECT CAST(src_id AS TEXT), CAST(dst_id AS TEXT), kind, CAST(weight AS TEXT), "
                     "CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY src_id, dst_id, kind");
    print_rows(out, "edge", edges);
  }

  void dump_chain(std::ostringstream& out) {
    auto report = g().verify_chain();
    ASSERT_TRUE(report) << report.error().display();
    out << "chain valid=" << report->valid << " checks=" << report->total_checks << "\n";
    for (const auto& [id, text] : report->breaches) out << "breach " << id << " " << text << "\n";
    auto trail = g().export_audit_trail();
    ASSERT_TRUE(trail) << trail.error().display();
    for (const auto& c : *trail) out << "check " << c.action_id << " " << c.prev_hash << " " << c.this_hash << "\n";
    auto head = g().verify_self_model_chain();
    ASSERT_TRUE(head) << head.error().display();
    out << "self_model_head " << (*head ? std::to_string(**head) : "none") << "\n";
  }

  void expect_golden(const std::string& name, const std::string& got) {
    const auto path = dz::test_files::source_dir(__FILE__) / "data" / name;
    if (std::getenv("DZ_WRITE_GOLDEN") != nullptr) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << got;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    // Line by line so that a failure names the first differing record.
    std::istringstream a(got), b(want.str());
    std::string la, lb;
    for (int line = 1;; ++line) {
      const bool more_a = static_cast<bool>(std::getline(a, la));
      const bool more_b = static_cast<bool>(std::getline(b, lb));
      if (!more_a && !more_b) break;
      ASSERT_EQ(more_a ? la : "<end>", more_b ? lb : "<end>") << name << " line " << line;
    }
  }

  ToolTable tools_;
  AgentBudget budget_;
  AgentConfig config_;
};

std::string key_args(int i) { return R"({"key":"k)" + std::to_string(i) + R"("})"; }

TEST_F(AgentGoldenTest, ScriptedRunRecords) {
  // History in the region before the run: unrelated atoms of several kinds.
  raw_batch("note", R"({"n":1})", 40);
  // Four tasks in a chain, each one lookup then an answer; task 2 first hits
  // a failing call and retries with another key.
  std::string tasks = R"([{"description":"t0"})";
  for (int i = 1; i < 4; ++i) tasks += R"(,{"description":"t)" + std::to_string(i) + R"(","deps":[)" +
                                       std::to_string(i - 1) + "]}";
  tasks += "]";
  std::vector<Outcome> script{
      call_answer("submit_plan", R"({"goal":{"prompt":"collect","acceptance_criteria":["all four"]},"tasks":)" + tasks + "}")};
  for (int i = 0; i < 4; ++i) {
    if (i == 2) script.push_back(call_answer("lookup", R"({"key":"bad"})", kUsage, "c_bad"));
    script.push_back(call_answer("lookup", key_args(i), kUsage, "c" + std::to_string(i)));
    script.push_back(text_answer("k" + std::to_string(i) + " is v-k" + std::to_string(i)));
  }
  // The acceptance criteria go to the verifier at the end.
  script.push_back(call_answer("verdict", R"({"satisfied":true,"reason":"all four found"})", kUsage, "v"));
  auto llm = std::make_shared<ScriptedLlm>(std::move(script));
  AgentRuntime runtime(g(), tools_, budget_, config_, llm, "collect");
  auto report = runtime.run();
  ASSERT_TRUE(report) << report.error().display();

  std::ostringstream out;
  out << "report " << report->terminated_by.name() << " done=" << report->tasks_done
      << " answer=" << report->final_answer.value_or("<none>") << " chain_valid=" << report->chain_valid
      << " goal=" << (report->goal_id ? std::to_string(*report->goal_id) : "none")
      << " steps=" << runtime.usage().steps << " tokens=" << runtime.usage().tokens << "\n";
  for (const auto& request : llm->requests) {
    out << "request " << llm::completion_request_canonical(request) << "\n";
  }
  dump_store(out);
  dump_chain(out);
  expect_golden("agent_run.txt", out.str());
}

TEST_F(AgentGoldenTest, GraphWorkloadRecords) {
  std::ostringstream out;
  auto must = [&](auto r) {
    EXPECT_TRUE(r) << r.error().display();
    return *r;
  };
  const int64_t goal = must(g().add_goal(Goal{"prove it", {"a proof"}, {"no cheating"}, std::string("lemma")}));
  const int64_t self = must(g().set_self_model(SelfModel{"prover", goal}));
  std::vector<int64_t> task_ids;
  for (int i = 0; i < 6; ++i) {
    std::vector<int64_t> deps;
    if (i > 0) deps.push_back(task_ids.back());
    Task task;
    task.description = "step " + std::to_string(i);
    task_ids.push_back(must(g().add_task(task, deps, goal)));
  }
  raw_batch("note", R"({"n":2})", 25);
  for (int i = 0; i < 6; ++i) {
    must(g().set_task_status(task_ids[i], i % 3 == 2 ? TaskStatus::Failed : TaskStatus::Done));
    const int64_t ev = must(g().add_evidence(Evidence{"tool", "found " + std::to_string(i)}, task_ids[i]));
    CoInstantiationCheck check;
    check.action_id = "act_" + std::to_string(i);
    check.goal_ref = goal;
    check.self_model_ref = self;
    check.has_provenance = i != 4;
    check.constraints_satisfied = i != 5;
    check.drift_count = static_cast<uint32_t>(i);
    check.drift_bound = 3;
    check.verdict = CoInstantiationCheck::derive_verdict(check.has_provenance, check.constraints_satisfied,
                                                         check.drift_count, check.drift_bound);
    out << "check_id " << must(g().record_check(check, ev)) << "\n";
  }
  const int64_t self2 = must(g().supersede_self_model(SelfModel{"prover v2", goal}));
  out << "self_model " << self << " -> " << self2 << " current " << must(g().current_self_model()).value_or(-1)
      << "\n";
  must(g().add_hypothesis(Hypothesis{"maybe", 0.25f}, goal));
  must(g().add_reflection(Reflection{"slow", 0.5f}, goal));
  must(g().set_goal_status(goal, GoalStatus::Achieved));
  out << "goal_status " << goal_status_name(must(g().get_goal_status(goal)).value()) << "\n";
  for (const auto& [id, task] : must(g().next_unblocked_tasks())) out << "unblocked " << id << "\n";
  for (const auto& e : must(g().evidence_for_goal(goal))) out << "evidence " << e.source << " " << e.content << "\n";
  auto last = must(mem::fetch_last(*engine_, "r", "audit"));
  out << "fetch_last audit " << (last ? last->id : -1) << "\n";
  auto fetched = must(mem::fetch_kind(*engine_, "r", "task", nullptr, 100));
  for (const auto& hit : fetched) out << "fetch task " << hit.id << " " << hit.text << "\n";
  dump_store(out);
  dump_chain(out);
  expect_golden("graph_workload.txt", out.str());
}

}  // namespace
}  // namespace dz::ai::testing
