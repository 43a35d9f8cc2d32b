// The work of the belief graph's everyday reads and writes as the region's
// history grows, counted in statements run and table entries visited (the
// transaction manager's read counter), not in time: the newest audit record,
// the ten newest tasks, a link between two atoms and an appended check read
// what they return and what they check, not the atoms piled up beside them.
#include <functional>

#include "graph_fixture.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::ai::testing {
namespace {

class GraphOpReadsTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    goal_ = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
    self_ = g().set_self_model(SelfModel{"me", goal_}).value();
    task_ = g().add_task(Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, goal_).value();
  }
  CoInstantiationCheck check() const { return passing_check("act", goal_, self_); }
  // Grows the region to `n` atoms as an agent's history holds them: notes,
  // tasks and evidence in turn, one audit record in fifty.
  void grow(size_t n) {
    while (count_ < n) {
      const size_t batch = std::min<size_t>(n - count_, 500);
      std::vector<mem::AtomInput> atoms(batch);
      for (size_t i = 0; i < batch; ++i) {
        static constexpr std::string_view kKinds[] = {"note", "task", "evidence"};
        atoms[i].agent_record = true;
        atoms[i].kind = std::string(kKinds[(count_ + i) % 3]);
        atoms[i].text = "atom " + std::to_string(count_ + i);
        atoms[i].payload = json_of("{\"i\":" + std::to_string(count_ + i) + "}");
        atoms[i].immutable = true;
      }
      auto ids = mem::remember_batch(*engine_, "r", atoms);
      ASSERT_TRUE(ids) << ids.error().display();
      ids_.insert(ids_.end(), ids->begin(), ids->end());
      count_ += batch;
      for (size_t i = 0; i < batch / 50; ++i) ASSERT_TRUE(g().record_check(check(), goal_));
    }
  }
  struct Sample {
    Work fetch_last, fetch, fetch_one, link, has_provenance, provenance_held, record_check;
  };
  Sample sample() {
    Sample s;
    s.fetch_last = measure([&] {
      auto hit = mem::fetch_last(*engine_, "r", "audit");
      ASSERT_TRUE(hit && *hit) << outcome(hit);
      EXPECT_EQ((*hit)->kind, "audit");
    });
    s.fetch = measure([&] {
      mem::FetchOptions options;
      options.kind = "task";
      options.limit = 10;
      options.newest = true;
      auto hits = mem::fetch(*engine_, "r", options);
      ASSERT_TRUE(hits) << outcome(hits);
      EXPECT_EQ(hits->size(), 10u);
    });
    s.fetch_one = measure([&] {
      auto hit = mem::fetch_one(*engine_, "r", ids_[ids_.size() / 2]);
      ASSERT_TRUE(hit && *hit) << outcome(hit);
    });
    // Each provenance read comes right after a write, as an agent's check
    // follows the step it checks.
    raw_atom("note", "between", "{}");
    s.has_provenance = measure([&] {
      auto held = g().has_provenance(ids_.back(), goal_);
      ASSERT_TRUE(held) << outcome(held);
      EXPECT_FALSE(*held);
    });
    raw_atom("note", "between", "{}");
    s.provenance_held = measure([&] {
      auto held = g().has_provenance(task_, goal_);
      ASSERT_TRUE(held) << outcome(held);
      EXPECT_TRUE(*held);
    });
    s.link = measure([&] {
      ASSERT_TRUE(mem::link(*engine_, "r", ids_.back(), ids_.front(), mem::EdgeKind::DerivedFrom, 1.0f, nullptr));
    });
    s.record_check = measure([&] { ASSERT_TRUE(g().record_check(check(), goal_)); });
    return s;
  }

  int64_t goal_ = 0, self_ = 0, task_ = 0;
  size_t count_ = 2;
  std::vector<int64_t> ids_;
};

TEST_F(GraphOpReadsTest, ReadsDoNotGrowWithTheHistory) {
  // Past the first batch of a newest-first index walk (32 entries), so that
  // the number of audit records no longer shows in what a read visits.
  ASSERT_NO_FATAL_FAILURE(grow(2000));
  const Sample small = sample();
  ASSERT_NO_FATAL_FAILURE(grow(10000));
  const Sample large = sample();

  struct Row {
    const char* op;
    Work small, large;
  };
  const Row rows[] = {{"fetch_last", small.fetch_last, large.fetch_last},
                      {"fetch", small.fetch, large.fetch},
                      {"fetch_one", small.fetch_one, large.fetch_one},
                      {"has_provenance", small.has_provenance, large.has_provenance},
                      {"provenance_held", small.provenance_held, large.provenance_held},
                      {"link", small.link, large.link},
                      {"record_check", small.record_check, large.record_check}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    EXPECT_EQ(r.small.statements, r.large.statements);
    EXPECT_EQ(r.small.commits, r.large.commits);
    EXPECT_LE(r.large.commits, 1u);
    EXPECT_LE(r.large.entries, r.small.entries + r.small.entries / 5 + 4);
    // The writes before each (atoms, edges, audit records) leave the region
    // table alone: no check opens a snapshot to learn its version again.
    EXPECT_EQ(r.large.region_versions, 0u);
  }
  // A missing edge is one point read; a present one adds the read of its two
  // ends, the goal among them.
  EXPECT_EQ(large.has_provenance.statements, 1u);
  EXPECT_LE(large.has_provenance.entries, 1u);
  EXPECT_EQ(large.provenance_held.statements, 2u);
  EXPECT_LE(large.provenance_held.entries, 4u);
  EXPECT_EQ(large.fetch_one.statements, 1u);
}

// The evidence of a goal's tasks is read from the region's evidence atoms
// and their own edges, never from a walk of the edge table (it has no index
// by destination): tasks added to the plan cost their own reads, and the
// unrelated edges none. The evidence comes task by task in id order, each
// task's in source order.
TEST_F(GraphOpReadsTest, EvidenceForGoalReadsNoUnrelatedEdges) {
  // Unrelated edges: notes derived from one another.
  std::vector<mem::LinkedInput> notes(400);
  const int64_t anchor = g().add_goal(Goal{"anchor", {}, {}, std::nullopt}).value();
  for (auto& n : notes) {
    n.atom.kind = "note";
    n.atom.text = "note";
    n.atom.payload = json_of("{}");
    n.edges = {{anchor, mem::EdgeKind::DerivedFrom}};
  }
  ASSERT_TRUE(mem::remember_linked_batch(*engine_, "r", notes));

  std::vector<int64_t> tasks;
  auto add_tasks = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) tasks.push_back(g().add_task(Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, goal_).value());
    // Evidence for the tasks newest first, so that source order is not task order.
    for (size_t i = tasks.size(); i-- > tasks.size() - n;) {
      ASSERT_TRUE(g().add_evidence(Evidence{"tool", "e" + std::to_string(tasks[i])}, tasks[i]));
    }
  };
  auto read = [&](std::vector<Evidence>& out) {
    return measure([&] {
      auto got = g().evidence_for_goal(goal_);
      ASSERT_TRUE(got) << outcome(got);
      out = std::move(*got);
    });
  };
  std::vector<Evidence> few, many;
  ASSERT_NO_FATAL_FAILURE(add_tasks(3));
  const Work small = read(few);
  ASSERT_NO_FATAL_FAILURE(add_tasks(12));
  const Work large = read(many);

  ASSERT_EQ(many.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(many[i].content, "e" + std::to_string(tasks[i]));
    EXPECT_EQ(many[i].source, "tool");
  }
  // At most a statement per task; a walk of the 400 unrelated edges, once
  // or per task, would visit them.
  EXPECT_LE(large.statements - small.statements, 12u);
  EXPECT_LT(large.entries - small.entries, 400u);
  EXPECT_LT(large.entries, 400u);
}

}  // namespace
}  // namespace dz::ai::testing
