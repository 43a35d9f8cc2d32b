// Evolve and similarity policies: the importance formula, the links chosen
// from the recall, hand-made edges left alone, the refusals that write
// nothing; and the re-weave of stored policies after a re-embed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mem/annseg/annseg_persist.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/maint/evolve.hpp"
#include "mem/maint/reweave.hpp"
#include "mem/maint/similarity_policy.hpp"
#include "maint_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 5000 * kDay;

class EvolveTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    set_clock_for_testing([] { return kNow; });
  }
  std::string evolve_text(const std::string& region, int64_t atom, uint64_t neighbors, float max_distance) {
    auto r = evolve(*engine_, region, atom, neighbors, max_distance);
    return r ? fmt::format("{} {}", r->links_added, r->importance) : r.error().display();
  }
  std::string similar(int64_t src) {
    return rows("SELECT dst_id, weight FROM memory_edges WHERE kind = 'similar_to' AND src_id = " + std::to_string(src) +
                " ORDER BY dst_id");
  }
  std::string recorded(int64_t src) {
    return rows("SELECT dst_id FROM memory_similarity_edges WHERE src_id = " + std::to_string(src) + " ORDER BY dst_id");
  }
};

TEST(EvolveImportance, HalvesEveryThirtyDaysFromOnePlusTheLogOfAccesses) {
  const int64_t now = 1000 * kDay;
  EXPECT_EQ(evolve_importance(0, now, now), 1.0f);
  EXPECT_EQ(evolve_importance(1, now, now), 1.6931472f);
  EXPECT_EQ(evolve_importance(9, now, now), 3.3025851f);
  EXPECT_NEAR(evolve_importance(0, now - 30 * kDay, now), 0.5f, 1e-6);
  EXPECT_NEAR(evolve_importance(0, now - 60 * kDay, now), 0.25f, 1e-6);
  EXPECT_EQ(evolve_importance(0, now + kDay, now), 1.0f);  // created in the future: no decay
  EXPECT_EQ(evolve_importance(0, std::numeric_limits<int64_t>::min(), now), 0.0f);
}

TEST_F(EvolveTest, ArgumentChecksComeFirst) {
  const std::string ceiling = "similarity distance ceiling must be finite and non-negative";
  EXPECT_EQ(evolve_text("missing", 1, 3, std::numeric_limits<float>::quiet_NaN()), ceiling);
  EXPECT_EQ(evolve_text("missing", 1, 3, -0.5f), ceiling);
  EXPECT_EQ(evolve_text("missing", 1, 3, std::numeric_limits<float>::infinity()), ceiling);
  EXPECT_EQ(evolve_text("missing", 1, 3, -0.0f), "region 'missing' not found (call create_region first)");
  trip();
  EXPECT_EQ(evolve_text("missing", 1, 3, 1.0f), "the operation was cancelled");
}

TEST_F(EvolveTest, LinksNearestOthersAndLeavesHandMadeEdges) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "sealed" : "plain");
    const std::string r = encrypted ? "s" : "p";
    const std::string table = encrypted ? "memory_atoms_d8_cosine_enc" : "memory_atoms_d8_cosine";
    make_region(r, encrypted);
    // Same text: distance 0 to the source. "far" shares no token.
    auto ids = store(r, {{.text = "alpha beta", .created_at = kNow},
                         {.text = "alpha beta", .created_at = kNow},
                         {.text = "alpha beta gamma", .created_at = kNow},
                         {.text = "zzz yyy xxx", .created_at = kNow},
                         {.text = "alpha beta", .created_at = kNow}});
    const int64_t src = ids[0];
    // A hand-made similar_to edge to a neighbour.
    ASSERT_EQ(run(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({}, {}, 'similar_to', 7.0)",
                              src, ids[4])),
              "ok");
    EXPECT_EQ(evolve_text(r, src, 2, 0.5f), "1 1");
    // ids[1] and ids[4] are at distance 0; ids[4]'s edge is the user's.
    EXPECT_EQ(similar(src), fmt::format("{}|Real(1.0);{}|Real(7.0)", ids[1], ids[4]));
    EXPECT_EQ(recorded(src), std::to_string(ids[1]));
    EXPECT_EQ(rows(fmt::format("SELECT neighbors, CAST(kinds AS TEXT) FROM memory_similarity_policies WHERE src_id = {}", src)),
              "2|[]");
    EXPECT_EQ(rows(fmt::format("SELECT score FROM {} WHERE id = {}", table, src)), "Real(1.0)");
    // Again: the recorded link is replaced, counted again.
    EXPECT_EQ(evolve_text(r, src, 2, 0.5f), "1 1");
    // No neighbours: recorded links go, the user's stays, the policy is stored.
    EXPECT_EQ(evolve_text(r, src, 0, 0.5f), "0 1");
    EXPECT_EQ(similar(src), fmt::format("{}|Real(7.0)", ids[4]));
    EXPECT_EQ(recorded(src), "");
    EXPECT_EQ(rows(fmt::format("SELECT neighbors FROM memory_similarity_policies WHERE src_id = {}", src)), "0");
    // The ceiling keeps far atoms out; all four others with a wide one.
    EXPECT_EQ(evolve_text(r, src, 10, 2.0f), "3 1");
    // A source that is not live.
    EXPECT_EQ(evolve_text(r, 99999, 2, 1.0f), "atom 99999 is not live in region '" + r + "'");
  }
}

// The policy write changes the region's rows, so a sealed segment built
// before it must go: its key erased, its table dropped, its record deleted.
TEST_F(EvolveTest, SealedEvolveDropsThePersistedSegment) {
  const int64_t rid = make_region("s", true);
  auto ids = store("s", {{.text = "alpha beta"}, {.text = "alpha beta"}, {.text = "gamma delta"}});
  const RegionHandle region = engine_->resolve_region("s").value();
  const std::string table = annseg_table_name(rid, region.atom_table);
  auto table_exists = [&] {
    auto names = db_->table_names().value();
    return std::find(names.begin(), names.end(), table) != names.end();
  };
  {
    auto c = engine_->connect().value();
    EngineLockGuard guard = engine_->lock_engine();
    auto persisted = persist_ann_index_sealed(*db_, *c, region, guard, CancelFlag());
    ASSERT_TRUE(persisted) << outcome(persisted);
  }
  auto record = read_annseg_record(*conn(), rid).value();
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(table_exists());
  auto slot_state = [&] { return db_->read_atom_key_slot_map(std::vector<uint32_t>{record->slot}).value()[0].state; };
  ASSERT_EQ(slot_state(), core::SlotState::Live);

  EXPECT_EQ(evolve_text("s", ids[0], 1, 0.5f), "1 1");
  EXPECT_EQ(read_annseg_record(*conn(), rid).value(), std::nullopt);
  EXPECT_FALSE(table_exists());
  EXPECT_NE(slot_state(), core::SlotState::Live);
  EXPECT_EQ(recorded(ids[0]), std::to_string(ids[1]));
}

TEST_F(EvolveTest, OversizedNeighborCountWritesNothing) {
  make_region("r", false);
  auto ids = store("r", {{.text = "a b"}, {.text = "a b"}});
  ASSERT_TRUE(flush_atom_access(db_));  // the access table exists before the snapshot
  const std::string before = snapshot();
  EXPECT_EQ(evolve_text("r", ids[0], uint64_t{1} << 63, 1.0f), "similarity neighbor count is out of range");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(EvolveTest, PolicyWriteChecksLinksAndLivenessBeforeCommitting) {
  const int64_t rid = make_region("r", false);
  auto ids = store("r", {{}, {}, {}, {.expires_at = kNow}});
  RegionHandle region = engine_->resolve_region("r").value();
  auto write = [&](std::vector<SimilarityLink> links) {
    EngineLockGuard guard = engine_->lock_engine();
    std::unique_lock w = guard.lock_memory_write();
    auto c = conn();
    auto r = upsert_similarity_policy(*engine_, *c, "r", region, ids[0], links, CancelFlag(), {}, 3, 1.0f, 2.5f);
    return r ? fmt::format("{} {}", r->links_added, r->links_dropped) : r.error().display();
  };
  (void)rid;
  const std::string before = snapshot();
  EXPECT_EQ(write({{ids[1], 1.0f, {}}, {ids[1], 0.5f, {}}}), fmt::format("duplicate destination atom {}", ids[1]));
  EXPECT_EQ(write({{ids[0], 1.0f, {}}}), fmt::format("link {0}->{0} would create a cycle", ids[0]));
  EXPECT_EQ(write({{ids[1], std::numeric_limits<float>::infinity(), {}}}), "edge weight must be finite");
  EXPECT_EQ(write({{ids[1], 1.0f, {}}, {ids[3], 1.0f, {}}}), fmt::format("atom {} is not live in region 'r'", ids[3]));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(write({{ids[2], 0.5f, {}}, {ids[1], 1.0f, {}}}), "2 0");
  EXPECT_EQ(write({{ids[1], 0.25f, {}}}), "1 1");
  EXPECT_EQ(similar(ids[0]), fmt::format("{}|Real(0.25)", ids[1]));
  EXPECT_EQ(kind_filter_json(std::vector<std::string>{"a\"b", "c\\d", std::string("\x01\n", 2)}),
            "[\"a\\\"b\",\"c\\\\d\",\"\\u0001\\n\"]");
}

TEST_F(EvolveTest, RecallsCountAcrossARestart) {
  const int64_t rid = make_region("r", false);
  auto ids = store("r", {{.text = "a b", .created_at = kNow - 30 * kDay}, {.text = "c d"}});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(engine_->memory_shared()->atom_access.record(rid, std::vector<int64_t>{ids[0]}, kNow, CancelFlag()));
  reopen_all();
  attach("r");
  auto r = evolve(*engine_, "r", ids[0], 1, 0.0f);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->importance, evolve_importance(3, kNow - 30 * kDay, kNow));
  EXPECT_NEAR(r->importance, (std::log(4.0f) + 1.0f) * 0.5f, 1e-5);
}

class ReweaveTest : public EvolveTest {
 protected:
  Result<ReweaveCounts, MemoryError> reweave(const std::string& region) {
    EngineLockGuard guard = engine_->lock_engine();
    std::unique_lock w = guard.lock_memory_write();
    return reweave_similarity_edges(*engine_, region, CancelFlag(), guard);
  }
  void policy(int64_t rid, int64_t src, std::string neighbors, std::string kinds = "[]") {
    ASSERT_EQ(run(fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
                              "VALUES ({}, {}, {}, 0.5, CAST('{}' AS JSONB))",
                              rid, src, neighbors, kinds)),
              "ok");
  }
};

TEST_F(ReweaveTest, PagesThroughPoliciesAndClearsDeadSources) {
  const int64_t rid = make_region("r", false);
  std::vector<AtomSpec> specs(258, AtomSpec{.text = "same words"});
  specs[257].expires_at = kNow;  // the dead source
  auto ids = store("r", specs);
  for (size_t i = 0; i < 257; ++i) policy(rid, ids[i], "0");
  policy(rid, ids[257], "3");
  // The dead source's recorded edge and a hand-made one.
  ASSERT_EQ(run(fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ({0}, {1}, 'similar_to', "
                            "1.0), ({0}, {2}, 'similar_to', 1.0)",
                            ids[257], ids[0], ids[1])),
            "ok");
  ASSERT_EQ(run(fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, {}), ({}, {})", ids[257],
                            ids[0], ids[257], ids[5])),
            "ok");
  // The 257th live policy links its nearest (all at distance 0).
  ASSERT_EQ(run(fmt::format("UPDATE memory_similarity_policies SET neighbors = 2 WHERE src_id = {}", ids[256])), "ok");
  auto counts = reweave("r");
  ASSERT_TRUE(counts) << outcome(counts);
  EXPECT_EQ(counts->rewoven, 2u);
  EXPECT_EQ(counts->cleared, 2u);  // both recorded rows, one edge already gone
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM memory_similarity_policies WHERE src_id = {}", ids[257])), "0");
  EXPECT_EQ(similar(ids[257]), fmt::format("{}|Real(1.0)", ids[1]));
  EXPECT_EQ(recorded(ids[256]), fmt::format("{};{}", ids[0], ids[1]));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM memory_similarity_policies"), "257");
}

TEST_F(ReweaveTest, SealedRegionsFindNeighboursAmongTheirLiveKeys) {
  const int64_t rid = make_region("s", true);
  auto ids = store("s", {{.kind = "fact", .text = "same words"},
                         {.kind = "fact", .text = "same words"},
                         {.kind = "note", .text = "same words"},
                         {.kind = "fact", .text = "same words", .expires_at = kNow},
                         {.kind = "fact", .text = "other thing"}});
  policy(rid, ids[0], "5", "[\"fact\"]");
  auto counts = reweave("s");
  ASSERT_TRUE(counts) << outcome(counts);
  // Only the live fact at distance <= 0.5: the note is filtered by kind,
  // the expired one is not live, "other thing" is too far.
  EXPECT_EQ(counts->rewoven, 1u);
  EXPECT_EQ(recorded(ids[0]), std::to_string(ids[1]));
}

TEST_F(ReweaveTest, StoredPolicyDecodingErrors) {
  const int64_t rid = make_region("r", false);
  auto ids = store("r", {{}, {}, {}});
  policy(rid, ids[0], "1", "[\"note\",\"fact\",\"note\"]");
  auto ok = reweave("r");
  ASSERT_TRUE(ok) << outcome(ok);
  policy(rid, ids[1], "-1");
  EXPECT_EQ(outcome(reweave("r")), "stored similarity neighbor count is out of range");
  ASSERT_EQ(run(fmt::format("DELETE FROM memory_similarity_policies WHERE src_id = {}", ids[1])), "ok");
  policy(rid, ids[2], "1", "{\"a\":1}");
  EXPECT_EQ(outcome(reweave("r")).rfind("stored similarity kind filter is invalid: ", 0), 0u);
}

}  // namespace
}  // namespace dz::mem::testing
