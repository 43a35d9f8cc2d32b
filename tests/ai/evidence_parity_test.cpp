// The evidence of a goal against the walk that defines it: every live
// derived_from edge into the goal's refining tasks, taken task by task in
// source order, each source kept when it is a live evidence atom of the
// region. That walk is the road taken under read limits, so the answer with
// and without a limit in force must be the same after every step of a
// seeded history: evidence for refining and other tasks, evidence naming two
// tasks, notes derived from tasks, atoms forgotten, and edges stored behind
// the engine's back from atoms of another region or from no atom at all.
#include <fmt/format.h>

#include <random>
#include <set>

#include "graph_fixture.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::ai::testing {
namespace {

class EvidenceParityTest : public GraphTest {
 protected:
  // The answer through the walk: the road under a read limit, here one that
  // never runs out.
  std::vector<Evidence> walked(int64_t goal) {
    auto budget = std::make_shared<mem::ReadLimitBudget>();
    budget->remaining = UINT64_MAX / 2;
    budget->per_value_limit = UINT64_MAX / 2;
    mem::ReadLimitScope scope(mem::ReadLimitKind::RowsRead, budget);
    auto got = g().evidence_for_goal(goal);
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : std::vector<Evidence>{};
  }
};

TEST_F(EvidenceParityTest, SameEvidenceAsTheWalkOfTheEdgeTable) {
  ASSERT_TRUE(engine_->create_region("o", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  std::mt19937_64 rng(20261217);
  const int64_t goal = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
  const int64_t other_goal = g().add_goal(Goal{"h", {}, {}, std::nullopt}).value();
  std::vector<int64_t> tasks, sources;
  std::set<int64_t> foreign_linked;
  mem::AtomInput elsewhere;
  elsewhere.kind = "evidence";
  elsewhere.text = "elsewhere";
  elsewhere.payload = json_of(R"({"source":"tool"})");
  const int64_t foreign = mem::remember(*engine_, "o", elsewhere, {}, nullptr).value();
  auto pick = [&](const std::vector<int64_t>& from) { return from[rng() % from.size()]; };
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const uint64_t r = tasks.empty() ? 0 : rng() % 8;
    if (r == 0) {
      const int64_t refined = rng() % 3 == 0 ? other_goal : goal;
      tasks.push_back(g().add_task(Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, refined).value());
    } else if (r <= 3) {
      sources.push_back(g().add_evidence(Evidence{rng() % 2 ? "tool" : "answer", fmt::format("e{}", step)}, pick(tasks))
                            .value());
    } else if (r == 4) {
      // One atom deriving from two tasks, as evidence or as a note.
      mem::LinkedInput atom;
      atom.atom.kind = rng() % 2 ? "evidence" : "note";
      atom.atom.text = fmt::format("two{}", step);
      atom.atom.payload = json_of(R"({"source":"both"})");
      const int64_t a = pick(tasks), b = pick(tasks);
      atom.edges = {{std::max(a, b), mem::EdgeKind::DerivedFrom}};
      if (a != b) atom.edges.push_back({std::min(a, b), mem::EdgeKind::DerivedFrom});
      auto stored = mem::remember_linked_batch(*engine_, "r", std::span(&atom, 1));
      ASSERT_TRUE(stored) << stored.error().display();
      ASSERT_FALSE(stored->front().edge_error);
      sources.push_back(stored->front().id);
    } else if (r == 5 && !sources.empty()) {
      const int64_t gone[] = {pick(sources)};
      ASSERT_TRUE(mem::forget(*engine_, "r", gone, false));
    } else if (r == 6) {
      // A step's own missing source, and the foreign atom once per task.
      const int64_t task = pick(tasks);
      exec(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'derived_from')", 900000 + step,
                       task));
      if (foreign_linked.insert(task).second) {
        exec(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, 'derived_from')", foreign,
                         task));
      }
    } else {
      const int64_t a = pick(tasks);
      if (!sources.empty()) (void)mem::link(*engine_, "r", pick(sources), a, mem::EdgeKind::DerivedFrom, 1.0f, nullptr);
    }
    auto direct = g().evidence_for_goal(goal);
    ASSERT_TRUE(direct) << direct.error().display();
    ASSERT_EQ(*direct, walked(goal));
  }
  EXPECT_GT(g().evidence_for_goal(goal).value().size(), 10u);
}

}  // namespace
}  // namespace dz::ai::testing
