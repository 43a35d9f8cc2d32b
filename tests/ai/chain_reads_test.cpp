// The work of the audit chain as it grows, counted in statements run and
// table entries visited (the transaction manager's read counter), not in
// time: an append runs the same statements whatever the chain's length, and
// a verification runs a fixed number of statements and visits each record's
// entries once, however many other atoms the region holds beside them
// (plaintext and encrypted regions alike).
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "graph_fixture.hpp"
#include "mem/engine/memory_sql.hpp"

namespace dz::ai::testing {
namespace {

class ChainReadsTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    start_chain();
  }
  void TearDown() override {
    encrypted_.reset();
    graph_.reset();
    engine_.reset();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The graph of the chain under test: the plaintext region "r", or the
  // encrypted region "e" once `use_encrypted_region` made it.
  BeliefGraph& chain() { return encrypted_ ? *encrypted_ : g(); }
  // Moves to a database file with region keys (which encrypted regions
  // need) holding the encrypted region "e".
  void use_encrypted_region() {
    dir_ = std::filesystem::temp_directory_path() / ("dz-chain-reads-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = create_region_key_database(dir_ / "e.db");
    ASSERT_TRUE(db_);
    auto engine = mem::MemoryEngine::open(db_);
    ASSERT_TRUE(engine) << engine.error().display();
    engine_ = *engine;
    auto region = engine_->create_encrypted_region("e", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine));
    ASSERT_TRUE(region) << region.error().display();
    encrypted_ = std::make_unique<BeliefGraph>("e", engine_);
    start_chain();
  }
  void start_chain() {
    goal_ = chain().add_goal(Goal{"g", {}, {}, std::nullopt}).value();
    self_ = chain().set_self_model(SelfModel{"me", goal_}).value();
    action_ = chain().add_task(Task{"act", TaskStatus::Done, 0, std::nullopt}, {}, goal_).value();
  }
  // `n` notes in the chain's region, in one transaction.
  void notes(size_t n) {
    if (!encrypted_) {
      raw_batch("note", R"({"n":0})", n);
      return;
    }
    std::vector<mem::AtomInput> atoms(n);
    for (auto& a : atoms) {
      a.kind = "note";
      a.text = "note";
      a.payload = json_of(R"({"n":0})");
    }
    ASSERT_TRUE(mem::remember_batch(*engine_, "e", atoms));
  }
  Work append() {
    CoInstantiationCheck check;
    check.action_id = "act";
    check.goal_ref = goal_;
    check.self_model_ref = self_;
    check.has_provenance = true;
    check.constraints_satisfied = true;
    return measure([&] { ASSERT_TRUE(chain().record_check(check, action_)); });
  }
  // Appends until the chain holds `n` records, with `notes_per_record` notes
  // beside each so the region grows beside the chain.
  void grow_chain(size_t n, size_t notes_per_record = 2) {
    while (chain_ < n) {
      append();
      if (++chain_ % 10 == 0) notes(10 * notes_per_record);
    }
  }
  Work verify(size_t records) {
    return measure([&] {
      auto report = chain().verify_chain();
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_TRUE(report->valid);
      EXPECT_EQ(report->total_checks, records);
    });
  }

  std::filesystem::path dir_;
  std::unique_ptr<BeliefGraph> encrypted_;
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

  // A verification: one read of the records and one of all the distinct
  // anchors (the goal, the self-model), writing nothing; each further record
  // is one more entry visited, give or take a few where the walk crosses
  // pages.
  EXPECT_EQ(small_verify.commits, 0u);
  EXPECT_EQ(small_verify.statements, 2u);
  EXPECT_EQ(large_verify.statements, 2u);
  EXPECT_LE(large_verify.entries - small_verify.entries, chain_ - small_chain + 8);
}

// One record in fifty atoms, as an agent's history holds them: a
// verification visits the records' entries and not the 49 other atoms
// beside each, and an append reads no more as they pile up (past the first
// hundred records, where the trees stop deepening at this size).
TEST_F(ChainReadsTest, TheOtherAtomsOfTheRegionAreNotVisited) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    if (encrypted) {
      ASSERT_NO_FATAL_FAILURE(use_encrypted_region());
      chain_ = 0;
    }
    grow_chain(20, 49);
    const Work small_verify = verify(chain_);
    const size_t small_chain = chain_;
    grow_chain(100, 49);
    const Work mid_append = append();
    ++chain_;
    grow_chain(200, 49);
    const Work large_append = append();
    ++chain_;
    const Work large_verify = verify(chain_);

    EXPECT_EQ(small_verify.statements, large_verify.statements);
    EXPECT_LE(small_verify.entries, small_chain + 8);
    EXPECT_LE(large_verify.entries - small_verify.entries, chain_ - small_chain + 8);
    EXPECT_LE(large_append.entries, mid_append.entries + mid_append.entries / 10);
  }
}

}  // namespace
}  // namespace dz::ai::testing
