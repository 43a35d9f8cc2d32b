// The work of the audit chain as it grows, counted in statements run and
// table entries visited (the transaction manager's read counter), not in
// time: an append runs the same statements whatever the chain's length, and
// a verification runs a fixed number of statements and visits each record's
// entries once.
#include <functional>

#include "graph_fixture.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::ai::testing {
namespace {

class ChainReadsTest : public GraphTest {
 protected:
  struct Work {
    uint64_t statements = 0, entries = 0, commits = 0;
  };
  Work measure(const std::function<void()>& work) {
    const uint64_t statements = mem::memory_statements_run();
    const uint64_t entries = db_->manager().scanned_entries();
    const uint64_t commits = db_->manager().generation();
    work();
    return {mem::memory_statements_run() - statements, db_->manager().scanned_entries() - entries,
            db_->manager().generation() - commits};
  }
  void SetUp() override {
    GraphTest::SetUp();
    goal_ = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
    self_ = g().set_self_model(SelfModel{"me", goal_}).value();
    action_ = g().add_task(Task{"act", TaskStatus::Done, 0, std::nullopt}, {}, goal_).value();
  }
  Work append() {
    CoInstantiationCheck check;
    check.action_id = "act";
    check.goal_ref = goal_;
    check.self_model_ref = self_;
    check.has_provenance = true;
    check.constraints_satisfied = true;
    return measure([&] { ASSERT_TRUE(g().record_check(check, action_)); });
  }
  // Appends until the chain holds `n` records, with notes between them so the
  // region grows beside the chain.
  void grow_chain(size_t n) {
    while (chain_ < n) {
      append();
      if (++chain_ % 10 == 0) raw_batch("note", R"({"n":0})", 20);
    }
  }
  Work verify(size_t records) {
    return measure([&] {
      auto report = g().verify_chain();
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_TRUE(report->valid);
      EXPECT_EQ(report->total_checks, records);
    });
  }

  int64_t goal_ = 0, self_ = 0, action_ = 0;
  size_t chain_ = 0;
};

TEST_F(ChainReadsTest, AppendsAndVerificationsDoNotGrowPerRecord) {
  // Past the first batch of the newest-first walk, so that the chain's
  // length no longer shows in what an append reads.
  constexpr size_t kSmall = 40, kLarge = 400;
  grow_chain(kSmall);
  const Work small_append = append();
  ++chain_;
  const Work small_verify = verify(chain_);
  const size_t small_chain = chain_;

  grow_chain(kLarge);
  const Work large_append = append();
  ++chain_;
  const Work large_verify = verify(chain_);

  // An append: the newest record, both anchors, the insert and each edge's
  // checks, then one commit, at any length. An insert's descent into a
  // deeper tree may visit a few more entries.
  EXPECT_EQ(small_append.commits, 1u);
  EXPECT_EQ(large_append.commits, 1u);
  EXPECT_EQ(small_append.statements, large_append.statements);
  EXPECT_LE(large_append.entries, small_append.entries + small_append.entries / 10);

  // A verification: one read of the records and one per distinct anchor
  // (the goal, the self-model), writing nothing; each further record is one
  // more entry visited, give or take a few where the walk crosses pages.
  EXPECT_EQ(small_verify.commits, 0u);
  EXPECT_EQ(small_verify.statements, 3u);
  EXPECT_EQ(large_verify.statements, 3u);
  EXPECT_LE(large_verify.entries - small_verify.entries, chain_ - small_chain + 8);
}

}  // namespace
}  // namespace dz::ai::testing
