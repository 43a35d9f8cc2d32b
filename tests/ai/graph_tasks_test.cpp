// Goals, tasks, evidence and provenance of the belief graph, with the two
// orderings easy to get subtly wrong (unblocked tasks, best scores) checked
// against simple models on seeded random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "graph_fixture.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::ai::testing {
namespace {

using mem::EdgeKind;

Task pending(std::string d) { return Task{std::move(d), TaskStatus::Pending, 0, std::nullopt}; }

std::vector<int64_t> ids_of(const std::vector<std::pair<int64_t, Task>>& tasks) {
  std::vector<int64_t> out;
  for (const auto& t : tasks) out.push_back(t.first);
  return out;
}

class GraphTasksTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    goal_ = *g().add_goal(Goal{"g", {}, {}, std::nullopt});
  }
  std::vector<std::pair<int64_t, int64_t>> edges_from(int64_t src, EdgeKind kind) {
    auto e = g().collect_edges(src, std::nullopt, kind);
    EXPECT_TRUE(e);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& x : *e) out.emplace_back(x.src, x.dst);
    return out;
  }
  void delete_row(int64_t id) {
    exec("DELETE FROM " + std::string(kAtomTable) + " WHERE id = " + std::to_string(id));
  }
  int64_t goal_ = 0;
};

TEST_F(GraphTasksTest, AddTaskLinksDependenciesThenGoal) {
  const int64_t a = *g().add_task(pending("a"), {}, goal_);
  const int64_t b = *g().add_task(pending("b"), {}, goal_);
  const int64_t deps[] = {b, a};
  const int64_t c = *g().add_task(pending("c"), deps, goal_);
  EXPECT_EQ(edges_from(a, EdgeKind::DependsOn).size(), 0u);
  EXPECT_EQ(edges_from(a, EdgeKind::Refines), (std::vector<std::pair<int64_t, int64_t>>{{a, goal_}}));
  EXPECT_EQ(edges_from(c, EdgeKind::DependsOn), (std::vector<std::pair<int64_t, int64_t>>{{c, a}, {c, b}}));

}

// An add whose edge cannot be made fails whole: no atom and no edge of it is
// stored, wherever among its edges the failing one sits.
TEST_F(GraphTasksTest, FailedAddsStoreNothing) {
  const int64_t a = *g().add_task(pending("a"), {}, goal_);
  const int64_t missing = 999999;
  struct Case {
    const char* what;
    std::function<Result<int64_t, GraphError>()> add;
  };
  const Case cases[] = {
      {"only dependency missing", [&] { return g().add_task(pending("d"), std::vector<int64_t>{missing}, goal_); }},
      {"last dependency missing", [&] { return g().add_task(pending("d"), std::vector<int64_t>{a, missing}, goal_); }},
      {"goal missing", [&] { return g().add_task(pending("d"), std::vector<int64_t>{a}, missing); }},
      {"evidence for a missing atom", [&] { return g().add_evidence(Evidence{"s", "c"}, missing); }},
      {"reflection on a missing atom", [&] { return g().add_reflection(Reflection{"i", 0.5f}, missing); }},
      {"hypothesis for a missing goal", [&] { return g().add_hypothesis(Hypothesis{"h", 0.5f}, missing); }},
  };
  auto count = [&](std::string_view table) { return sql("SELECT 1 FROM " + std::string(table)).rows.size(); };
  const size_t atoms = count(kAtomTable), edges = count("memory_edges");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto added = c.add();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().tag(), static_cast<uint16_t>(mem::MemoryErrorKind::AtomNotLive));
    EXPECT_EQ(count(kAtomTable), atoms);
    EXPECT_EQ(count("memory_edges"), edges);
  }
  EXPECT_EQ(g().tasks()->size(), 1u);
  // The failures left nothing half-done: the next add is whole.
  const int64_t b = *g().add_task(pending("b"), std::vector<int64_t>{a}, goal_);
  EXPECT_EQ(edges_from(b, EdgeKind::DependsOn), (std::vector<std::pair<int64_t, int64_t>>{{b, a}}));
  EXPECT_EQ(g().tasks()->size(), 2u);
}

TEST_F(GraphTasksTest, StatusWritesAndFailures) {
  const int64_t t = *g().add_task(pending("t"), {}, goal_);
  ASSERT_TRUE(g().set_task_status(t, TaskStatus::InProgress));
  ASSERT_TRUE(g().record_task_failure(t, "boom"));
  ASSERT_TRUE(g().record_task_failure(t, "again"));
  EXPECT_EQ(**g().get_task(t), (Task{"t", TaskStatus::Failed, 2, "again"}));
  ASSERT_TRUE(g().set_task_status(t, TaskStatus::Done));
  EXPECT_EQ(**g().get_task(t), (Task{"t", TaskStatus::Done, 2, "again"}));
  EXPECT_EQ(atom(t)->text, "t");

  ASSERT_TRUE(g().update_task(t, Task{"renamed", TaskStatus::Pending, 4294967295u, std::nullopt}));
  ASSERT_TRUE(g().record_task_failure(t, "x"));
  EXPECT_EQ((*g().get_task(t))->attempts, 4294967295u);
  EXPECT_EQ(atom(t)->text, "t");  // the text keeps the first description

  const int64_t ev = *g().add_evidence(Evidence{"s", "c"}, t);
  const std::string missing = std::to_string(t + 1000);
  struct Case {
    std::string what;
    std::string outcome;
  };
  const Case cases[] = {
      {"status of missing", outcome(g().set_task_status(t + 1000, TaskStatus::Done))},
      {"failure of missing", outcome(g().record_task_failure(t + 1000, "e"))},
      {"status of evidence", outcome(g().set_task_status(ev, TaskStatus::Done))},
      {"update of goal", outcome(g().update_task(goal_, pending("x")))},
      {"update of missing", outcome(g().update_task(t + 1000, pending("x")))},
  };
  const std::string expected[] = {
      "task " + missing + " not found",
      "task " + missing + " not found",
      "malformed task payload: missing string 'description'",
      "atom " + std::to_string(goal_) + " is not live and mutable in region 'r'",
      "atom " + missing + " is not live and mutable in region 'r'",
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].outcome, expected[i]) << cases[i].what;

  // A mutable atom of another kind takes a task payload.
  ASSERT_TRUE(g().update_task(ev, pending("now a task")));
  EXPECT_EQ((*g().get_task(ev))->description, "now a task");
  EXPECT_EQ(*g().get_task(t + 1000), std::nullopt);
  EXPECT_EQ(outcome(g().get_goal(t)), "malformed goal payload: missing string 'prompt'");
}

TEST_F(GraphTasksTest, GoalStatusIsOneRecordRewrittenInPlace) {
  EXPECT_EQ(*g().get_goal_status(goal_), std::nullopt);
  ASSERT_TRUE(g().set_goal_status(goal_, GoalStatus::Active));
  ASSERT_TRUE(g().set_goal_status(goal_, GoalStatus::Abandoned));
  EXPECT_EQ(*g().get_goal_status(goal_), GoalStatus::Abandoned);
  auto records = mem::fetch_kind(*engine_, "r", "goal_status", nullptr, 10);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].text, "active");
  auto edges = edges_from((*records)[0].id, EdgeKind::DerivedFrom);
  EXPECT_EQ(edges, (std::vector<std::pair<int64_t, int64_t>>{{(*records)[0].id, goal_}}));

  const int64_t other = *g().add_goal(Goal{"h", {}, {}, std::nullopt});
  raw_atom("goal_status", "x", R"({"goal_ref":)" + std::to_string(other) + R"(,"status":"Active"})");
  EXPECT_EQ(outcome(g().get_goal_status(other)), "malformed goal_status payload: unknown status 'Active'");
  EXPECT_EQ(*g().get_goal_status(goal_), GoalStatus::Abandoned);

  // A goal id naming no atom: the link fails and no status is stored.
  EXPECT_EQ(outcome(g().set_goal_status(777777, GoalStatus::Achieved)),
            "atom 777777 is not live in region 'r'");
  EXPECT_EQ(*g().get_goal_status(777777), std::nullopt);
}

TEST_F(GraphTasksTest, NextUnblockedTasks) {
  auto add = [&](TaskStatus s, std::vector<int64_t> deps) {
    return *g().add_task(Task{"t", s, 0, std::nullopt}, deps, goal_);
  };
  const int64_t done = add(TaskStatus::Done, {});
  const int64_t busy = add(TaskStatus::InProgress, {});
  const int64_t free_task = add(TaskStatus::Pending, {});
  const int64_t after_done = add(TaskStatus::Pending, {done});
  const int64_t after_busy = add(TaskStatus::Pending, {busy});
  const int64_t after_goal = add(TaskStatus::Pending, {goal_});
  add(TaskStatus::InProgress, {done});
  add(TaskStatus::Failed, {});
  const int64_t doomed = add(TaskStatus::Done, {});
  const int64_t after_doomed = add(TaskStatus::Pending, {doomed, done});
  auto unblocked = g().next_unblocked_tasks();
  ASSERT_TRUE(unblocked);
  EXPECT_EQ(ids_of(*unblocked), (std::vector<int64_t>{free_task, after_done, after_doomed}));
  (void)after_busy;
  (void)after_goal;

  // An undecodable task fails every whole-plan read.
  raw_atom("task", "bad", R"({"description":"x","status":"Done"})");
  const std::string bad = "malformed task payload: unknown status 'Done'";
  EXPECT_EQ(outcome(g().tasks()), bad);
  EXPECT_EQ(outcome(g().next_unblocked_tasks()), bad);
  EXPECT_EQ(outcome(g().evidence_for_goal(goal_)), bad);
}

// What becomes of a dependency after the task that needs it was planned.
enum class Fate { Stays, Unlinked, Forgotten, Expired, RowDeleted };

// A model of the plan: statuses by id, dependency lists, which atoms live.
TEST_F(GraphTasksTest, NextUnblockedMatchesModelOnRandomPlans) {
  const uint32_t seed = 20261214;
  std::mt19937 rng(seed);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::string region = "d" + std::to_string(round);
    ASSERT_TRUE(engine_->create_region(region, std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
    BeliefGraph graph(region, engine_);
    const int64_t goal = *graph.add_goal(Goal{"g", {}, {}, std::nullopt});
    const int64_t note = *graph.add_evidence(Evidence{"s", "c"}, goal);
    std::map<int64_t, TaskStatus> status;
    std::map<int64_t, std::vector<int64_t>> recorded;  // as planned
    std::map<int64_t, std::vector<int64_t>> deps;      // still linked
    std::vector<int64_t> ids;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      std::vector<int64_t> d;
      std::set<int64_t> seen;
      const int want = static_cast<int>(rng() % 4);
      for (int j = 0; j < want && !ids.empty(); ++j) {
        int64_t dep = ids[rng() % ids.size()];
        if (rng() % 8 == 0) dep = rng() % 2 ? goal : note;  // a dependency that is not a task
        if (seen.insert(dep).second) d.push_back(dep);
      }
      const auto s = static_cast<TaskStatus>(rng() % 2 ? 2 : rng() % 4);  // done half the time
      const int64_t id = *graph.add_task(Task{"t", s, 0, std::nullopt}, d, goal);
      ids.push_back(id);
      status[id] = s;
      recorded[id] = d;
      deps[id] = d;
    }
    // Some dependencies are unlinked by hand, which frees the task of them
    // while they live; then some tasks go: forgotten with their edges,
    // expired, or their row deleted behind the engine's back. A planned
    // dependency that went blocks, even one unlinked earlier: nothing tells
    // the two apart once the atom is gone.
    for (int64_t id : ids) {
      std::erase_if(deps[id], [&](int64_t d) {
        if (rng() % 10 != 0) return false;
        EXPECT_TRUE(*mem::unlink(*engine_, region, id, d, EdgeKind::DependsOn));
        return true;
      });
    }
    std::set<int64_t> gone;
    for (int64_t id : ids) {
      const auto fate = static_cast<Fate>(rng() % 16);
      if (fate == Fate::Forgotten) {
        const int64_t one[] = {id};
        ASSERT_TRUE(mem::forget(*engine_, region, one, false));
      } else if (fate == Fate::Expired) {
        exec("UPDATE " + std::string(kAtomTable) + " SET expires_at = 1 WHERE id = " + std::to_string(id));
      } else if (fate == Fate::RowDeleted) {
        delete_row(id);
      } else {
        continue;
      }
      gone.insert(id);
    }
    std::vector<int64_t> expected;
    for (int64_t id : ids) {
      if (gone.contains(id) || status[id] != TaskStatus::Pending) continue;
      const bool ok =
          std::ranges::none_of(recorded[id], [&](int64_t d) { return gone.contains(d); }) &&
          std::ranges::all_of(deps[id], [&](int64_t d) { return status.contains(d) && status[d] == TaskStatus::Done; });
      if (ok) expected.push_back(id);
    }
    auto got = graph.next_unblocked_tasks();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(ids_of(*got), expected);
  }
}

TEST_F(GraphTasksTest, ADependencyThatWentKeepsTheTaskBlocked) {
  auto pending_ids = [&] { return ids_of(*g().next_unblocked_tasks()); };
  const Fate fates[] = {Fate::Forgotten, Fate::Expired, Fate::RowDeleted};
  for (Fate fate : fates) {
    SCOPED_TRACE(static_cast<int>(fate));
    const int64_t dep = *g().add_task(Task{"dep", TaskStatus::Done, 0, std::nullopt}, {}, goal_);
    const int64_t deps[] = {dep};
    const int64_t task = *g().add_task(pending("t"), deps, goal_);
    EXPECT_EQ(pending_ids(), std::vector<int64_t>{task});
    if (fate == Fate::Forgotten) {
      ASSERT_TRUE(mem::forget(*engine_, "r", deps, false));
      EXPECT_TRUE(edges_from(task, EdgeKind::DependsOn).empty());
      EXPECT_TRUE(sql("SELECT src_id FROM memory_edges WHERE dst_id = " + std::to_string(dep)).rows.empty());
    } else if (fate == Fate::Expired) {
      exec("UPDATE " + std::string(kAtomTable) + " SET expires_at = 1 WHERE id = " + std::to_string(dep));
      // Evicting the expired atom deletes it and its edges too.
      EXPECT_TRUE(pending_ids().empty());
      EXPECT_EQ(*mem::evict(*engine_, "r", mem::EvictionPolicy::expired()), 1u);
    } else {
      delete_row(dep);
    }
    EXPECT_TRUE(pending_ids().empty());
    // Rewriting the task keeps what it depends on.
    ASSERT_TRUE(g().set_task_status(task, TaskStatus::InProgress));
    ASSERT_TRUE(g().record_task_failure(task, "e"));
    ASSERT_TRUE(g().update_task(task, pending("again")));
    EXPECT_EQ(**g().get_task(task), pending("again"));
    EXPECT_TRUE(pending_ids().empty());
    ASSERT_TRUE(g().set_task_status(task, TaskStatus::Done));
  }

  // Unlinking a live dependency by hand frees the task of it.
  const int64_t busy = *g().add_task(Task{"busy", TaskStatus::InProgress, 0, std::nullopt}, {}, goal_);
  const int64_t deps[] = {busy, goal_};
  const int64_t task = *g().add_task(pending("t"), deps, goal_);
  EXPECT_TRUE(pending_ids().empty());
  ASSERT_TRUE(*mem::unlink(*engine_, "r", task, busy, EdgeKind::DependsOn));
  EXPECT_TRUE(pending_ids().empty());  // the goal still blocks
  ASSERT_TRUE(*mem::unlink(*engine_, "r", task, goal_, EdgeKind::DependsOn));
  EXPECT_EQ(pending_ids(), std::vector<int64_t>{task});
}

TEST_F(GraphTasksTest, EvidenceForGoalFollowsRefiningTasks) {
  EXPECT_TRUE(g().evidence_for_goal(goal_)->empty());
  const int64_t other_goal = *g().add_goal(Goal{"o", {}, {}, std::nullopt});
  const int64_t t1 = *g().add_task(pending("t1"), {}, goal_);
  const int64_t t2 = *g().add_task(pending("t2"), {}, goal_);
  const int64_t t3 = *g().add_task(pending("t3"), {}, other_goal);
  ASSERT_TRUE(g().add_evidence(Evidence{"tool", "one"}, t1));
  ASSERT_TRUE(g().add_evidence(Evidence{"answer", "on goal"}, goal_));
  ASSERT_TRUE(g().add_evidence(Evidence{"tool", "other"}, t3));
  ASSERT_TRUE(g().add_reflection(Reflection{"thought", 1.0f}, t2));
  const int64_t sourceless = raw_atom("evidence", "plain", R"({"content":"ignored"})");
  ASSERT_TRUE(mem::link(*engine_, "r", sourceless, t2, EdgeKind::DerivedFrom, 1.0f, nullptr));
  ASSERT_TRUE(mem::link(*engine_, "r", sourceless, t1, EdgeKind::DerivedFrom, 1.0f, nullptr));
  ASSERT_TRUE(g().add_evidence(Evidence{"answer", "two"}, t2));
  auto ev = g().evidence_for_goal(goal_);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (std::vector<Evidence>{{"tool", "one"}, {"", "plain"}, {"", "plain"}, {"answer", "two"}}));
}

TEST_F(GraphTasksTest, ProvenanceNeedsADirectEdgeToALiveImmutableGoal) {
  const int64_t t = *g().add_task(pending("t"), {}, goal_);
  const int64_t loose = *g().add_evidence(Evidence{"s", "c"}, goal_);
  const int64_t hyp_goal = *g().add_hypothesis(Hypothesis{"h", 0.5f}, goal_);
  const int64_t t2 = *g().add_task(pending("t2"), {}, hyp_goal);
  const int64_t goal2 = *g().add_goal(Goal{"g2", {}, {}, std::nullopt});
  const int64_t t3 = *g().add_task(pending("t3"), {}, goal2);
  EXPECT_TRUE(*g().has_provenance(t, goal_));
  EXPECT_FALSE(*g().has_provenance(loose, goal_));     // derived_from, not refines
  EXPECT_FALSE(*g().has_provenance(t2, hyp_goal));     // the "goal" is mutable
  EXPECT_FALSE(*g().has_provenance(t, goal2));
  EXPECT_TRUE(*g().has_provenance(t3, goal2));
  delete_row(goal2);
  EXPECT_FALSE(*g().has_provenance(t3, goal2));
}

TEST_F(GraphTasksTest, CollectEdgesWalksEveryPage) {
  // Edges seeded straight into the edge table: 2,500 from one source.
  std::vector<int64_t> dst = raw_batch("f", "{}", 2500);
  const int64_t src = raw_atom("f", "hub", "{}");
  std::string insert = "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ";
  for (size_t i = 0; i < dst.size(); ++i) {
    insert += (i ? ", (" : "(") + std::to_string(src) + ", " + std::to_string(dst[i]) + ", 'causes', 1.0)";
  }
  exec(insert);
  auto edges = g().collect_edges(src, std::nullopt, EdgeKind::Causes);
  ASSERT_TRUE(edges) << edges.error().display();
  ASSERT_EQ(edges->size(), 2500u);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ((*edges)[i].dst, dst[i]);
  EXPECT_TRUE(g().collect_edges(src, std::nullopt, EdgeKind::Refines)->empty());

  exec("DELETE FROM memory_edges WHERE src_id = " + std::to_string(src) + " AND dst_id > " +
       std::to_string(dst[kEdgePageSize - 1]));
  EXPECT_EQ(g().collect_edges(src, std::nullopt, EdgeKind::Causes)->size(), kEdgePageSize);
}

TEST_F(GraphTasksTest, TaskReadsStopPastTenThousand) {
  const std::vector<int64_t> ids = raw_batch("task", R"({"description":"d","status":"pending"})", 10001);
  ASSERT_EQ(ids.size(), 10001u);
  const std::string err = "belief graph exceeds 10000 task atoms";
  EXPECT_EQ(outcome(g().tasks()), err);
  EXPECT_EQ(outcome(g().next_unblocked_tasks()), err);
  EXPECT_EQ(outcome(g().evidence_for_goal(goal_)), err);
  EXPECT_EQ(g().tasks().error().tag(), 19);
  delete_row(ids.back());
  auto all = g().tasks();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10000u);
}

TEST_F(GraphTasksTest, RecallRelevantTakesTheContext) {
  const int64_t t = *g().add_task(pending("plan the trip"), {}, goal_);
  const int64_t ev = *g().add_evidence(Evidence{"tool", "the train leaves at nine"}, t);
  const int64_t refl = *g().add_reflection(Reflection{"the train is the cheapest option", 0.9f}, t);
  const int64_t fact = raw_atom("fact", "trains run hourly", "{}");
  const int64_t travel_goal = *g().add_goal(Goal{"take the train", {}, {}, std::nullopt});
  auto hits = g().recall_relevant("train", 10, mem::RecallContext::narrative_default());
  ASSERT_TRUE(hits) << hits.error().display();
  std::set<int64_t> ids;
  for (const auto& h : *hits) ids.insert(h.id);
  EXPECT_EQ(ids, (std::set<int64_t>{ev, refl, fact}));

  mem::RecallContext goals = mem::RecallContext::narrative_default();
  goals.kinds = {"goal"};
  auto goal_hits = g().recall_relevant("train", 1, goals);
  ASSERT_TRUE(goal_hits);
  ASSERT_EQ(goal_hits->size(), 1u);
  EXPECT_EQ((*goal_hits)[0].id, travel_goal);
  EXPECT_EQ(outcome(BeliefGraph("nope", engine_).recall_relevant("x", 1, goals)),
            "region 'nope' not found (call create_region first)");
}

// ---- best scores ----

// The score an atom's payload gives, by the rules written out again.
double model_score(const json::JsonValue& payload) {
  if (!payload.is_object()) return 0.0;
  const json::JsonValue* s = payload.as_object().find("score");
  if (s == nullptr || !s->is_number()) return 0.0;
  const double d = std::strtod(s->number_text().c_str(), nullptr);
  return std::isfinite(d) ? d : 0.0;
}

TEST_F(GraphTasksTest, TopScoredMatchesModelOnRandomScores) {
  const uint32_t seed = 42;
  std::mt19937 rng(seed);
  const std::string forms[] = {"0.5", "0.9", "-0.0", "0.0", "0", "-1", "1e308", "-1e308", "\"0.9\"", "null", "2.5e-3", "3"};
  struct Entry {
    int64_t id;
    std::string kind;
    std::string text;
    double score;
  };
  std::vector<Entry> entries;
  const std::string kinds[] = {"candidate", "verified_lemma", "other"};
  for (int i = 0; i < 1000; ++i) {
    const std::string& kind = kinds[rng() % 3];
    std::string payload;
    switch (rng() % 4) {
      case 0: payload = "{}"; break;
      case 1: payload = "{\"score\":" + std::to_string(static_cast<int>(rng() % 7) - 3) + "}"; break;
      default: payload = "{\"score\":" + forms[rng() % std::size(forms)] + "}"; break;
    }
    const int64_t id = raw_atom(kind, "a" + std::to_string(i), payload);
    entries.push_back(Entry{id, kind, "a" + std::to_string(i), model_score(json_of(payload))});
  }
  const std::vector<std::vector<std::string>> asks = {
      {"candidate"}, {"verified_lemma", "candidate"}, {"candidate", "candidate"}, {"missing"}, {}};
  for (const auto& ask : asks) {
    // Model: entries in read order, then ordered by a complete key.
    std::vector<std::tuple<int, double, size_t, const Entry*>> keyed;
    size_t pos = 0;
    for (const auto& kind : ask) {
      for (const auto& e : entries) {
        if (e.kind == kind) keyed.emplace_back(std::signbit(e.score) ? 0 : 1, e.score, pos++, &e);
      }
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);  // 0.0 before -0.0
      return std::get<2>(a) < std::get<2>(b);
    });
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{17}, uint64_t{5000}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " k " + std::to_string(k));
      auto got = g().top_scored(ask, k);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(got->size(), std::min<size_t>(k, keyed.size()));
      for (size_t i = 0; i < got->size(); ++i) {
        const Entry& e = *std::get<3>(keyed[i]);
        ASSERT_EQ((*got)[i].id, e.id) << i;
        ASSERT_EQ((*got)[i].text, e.text);
        ASSERT_EQ(std::signbit((*got)[i].score), std::signbit(e.score));
        ASSERT_EQ((*got)[i].score, e.score);
      }
    }
  }
}

TEST_F(GraphTasksTest, TopScoredTiesKeepIdOrder) {
  const int64_t a = *g().add_candidate("a", 0.5);
  const int64_t b = *g().add_candidate("b", 0.9);
  const int64_t c = *g().add_candidate("c", 0.9);
  const std::string kinds[] = {"candidate"};
  auto top = g().top_scored(kinds, 2);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (std::vector<ScoredEntry>{{b, "b", 0.9}, {c, "c", 0.9}}));
  EXPECT_EQ(g().top_scored(kinds, 10)->back(), (ScoredEntry{a, "a", 0.5}));
}

}  // namespace
}  // namespace dz::ai::testing
