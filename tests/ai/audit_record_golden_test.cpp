// The stored bytes of the audit chain under a fixed clock: each appended
// record's payload text, its hash and its edges, as a reading of the chain
// head or a change to how a record is written must leave them.
#include "graph_fixture.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::ai::testing {
namespace {

int64_t fixed_clock() { return 1'700'000'000'000'000; }

// Pass, drift (5 over a bound of 3), pass: each linked to the one before.
constexpr std::string_view kStoredRecords =
    R"(4 {"action_id":"act","constraints_satisfied":true,"drift_bound":3,"drift_count":0,"goal_ref":1,"has_provenance":true,"prev_hash":"","self_model_ref":2,"this_hash":"d030e35ef853d876fb6ab91ffa20bbdef999917ecdd19f2446579b61b39a3b8e","timestamp_micros":1700000000000000,"verdict":"pass","version":1}
5 {"action_id":"act","constraints_satisfied":true,"drift_bound":3,"drift_count":5,"goal_ref":1,"has_provenance":true,"prev_hash":"d030e35ef853d876fb6ab91ffa20bbdef999917ecdd19f2446579b61b39a3b8e","self_model_ref":2,"this_hash":"a7b759eb9f460ea6c0c446026ae6f2d36dec7ad46eced8e95717bf9c0066cc3a","timestamp_micros":1700000000000000,"verdict":"drift","version":1}
6 {"action_id":"act","constraints_satisfied":true,"drift_bound":3,"drift_count":1,"goal_ref":1,"has_provenance":true,"prev_hash":"a7b759eb9f460ea6c0c446026ae6f2d36dec7ad46eced8e95717bf9c0066cc3a","self_model_ref":2,"this_hash":"0214ce7a03768ff1da238ec6affb10fe2c680d0892d6b85617aace63563b483b","timestamp_micros":1700000000000000,"verdict":"pass","version":1}
)";

class AuditRecordGoldenTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    mem::set_clock_for_testing(fixed_clock);
  }
  void TearDown() override { mem::set_clock_for_testing(nullptr); }
};

TEST_F(AuditRecordGoldenTest, AppendedRecordsAreStoredByteForByte) {
  const int64_t goal = g().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
  const int64_t self = g().set_self_model(SelfModel{"me", goal}).value();
  const int64_t action = g().add_task(Task{"act", TaskStatus::Done, 0, std::nullopt}, {}, goal).value();
  CoInstantiationCheck check = passing_check("act", goal, self);
  std::vector<int64_t> ids;
  for (uint32_t drift : {0u, 5u, 1u}) {
    check.drift_count = drift;
    check.verdict = CoInstantiationCheck::derive_verdict(true, true, drift, 3);
    auto id = g().record_check(check, action);
    ASSERT_TRUE(id) << id.error().display();
    ids.push_back(*id);
  }
  std::string stored;
  for (int64_t id : ids) stored += std::to_string(id) + " " + payload_text(id) + "\n";
  EXPECT_EQ(stored, std::string(kStoredRecords));
  auto edges = sql("SELECT src_id, dst_id, kind FROM memory_edges WHERE src_id >= " + std::to_string(ids.front()) +
                   " ORDER BY src_id, dst_id, kind");
  std::string edge_text;
  for (const auto& row : edges.rows) {
    edge_text += std::to_string(row[0].as_integer()) + " " + std::to_string(row[1].as_integer()) + " " +
                 std::string(row[2].as_text()) + "\n";
  }
  EXPECT_EQ(edge_text, "4 1 refines\n4 3 derived_from\n5 1 refines\n5 3 derived_from\n6 1 refines\n6 3 derived_from\n");
  auto report = g().verify_chain();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->valid);
  EXPECT_EQ(report->total_checks, 3u);
}

}  // namespace
}  // namespace dz::ai::testing
