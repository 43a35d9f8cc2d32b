// The provenance test of the belief graph against the reads that define it:
// a refines edge from the action to the goal, read through the public edge
// page (both ends live atoms of the region), then the goal read by id and
// found immutable. A seeded history of writes (edges made and removed, some
// stored behind the engine's back with evidence or a foreign end, atoms
// forgotten, expired, in another region) is probed after each step, under
// read limits of every size: answers, errors and what each limit has left
// must be those of the defining reads, also under a SQL read budget.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "graph_fixture.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/forget.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::ai::testing {
namespace {

class ProvenanceParityTest : public GraphTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    auto embedder = std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine);
    if (GetParam()) {
      // Per-atom keys need a database file that keeps region keys.
      graph_.reset();
      engine_.reset();
      db_.reset();
      dir_ = std::filesystem::temp_directory_path() / ("dz-provenance-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      db_ = create_region_key_database(dir_ / "p.db");
      ASSERT_TRUE(db_);
      engine_ = mem::MemoryEngine::open(db_).value();
      auto created = engine_->create_encrypted_region("s", embedder);
      ASSERT_TRUE(created) << created.error().display();
      region_ = "s";
    }
    ASSERT_TRUE(engine_->create_region("o", embedder));
    graph_ = std::make_unique<BeliefGraph>(region_, engine_);
    auto handle = engine_->resolve_region(region_);
    ASSERT_TRUE(handle);
    table_ = handle->atom_table;
  }

  int64_t store(const std::string& region, bool immutable, std::optional<int64_t> expires_at) {
    mem::AtomInput a;
    a.agent_record = true;
    a.kind = immutable ? "goal" : "task";
    a.text = "atom " + std::to_string(rng_());
    a.payload = json_of(R"({"n":[1,2,3],"s":"some text"})");
    a.immutable = immutable;
    a.expires_at = expires_at;
    auto id = mem::remember(*engine_, region, a, {}, nullptr);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }

  // What the graph's answer is defined as, through the public reads.
  Result<bool, GraphError> oracle(int64_t action, int64_t goal) {
    mem::EdgePage page =
        DZ_TRY(mem::fetch_edge_page(*engine_, region_, action, goal, mem::EdgeKind::Refines, std::nullopt, 1024));
    if (page.edges.empty()) return false;
    std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, goal));
    return hit.has_value() && hit->immutable;
  }

  static std::string answer(const Result<bool, GraphError>& r) {
    return r ? (*r ? "true" : "false") : r.error().display();
  }

  struct Probe {
    std::string outcome;
    uint64_t rows_left = 0, items_left = 0;
    bool operator==(const Probe&) const = default;
  };
  // Under memory read limits of `rows` and `items` bytes and, unless
  // `sql_bytes` is 0, a SQL read budget that does not run out: what it has
  // left depends on what the statement caches already hold, so it is not
  // compared.
  template <class Read>
  Probe probe(uint64_t rows, uint64_t items, uint64_t sql_bytes, Read&& read) {
    auto sql_budget = std::make_shared<txn::ReadBudget>();
    sql_budget->remaining = sql_bytes;
    sql_budget->per_value_limit = sql_bytes;
    std::optional<sql::ReadBudgetScope> sql_scope;
    if (sql_bytes != 0) sql_scope.emplace(sql_budget);
    auto rows_budget = std::make_shared<mem::ReadLimitBudget>();
    rows_budget->remaining = rows;
    rows_budget->per_value_limit = rows;
    auto items_budget = std::make_shared<mem::ReadLimitBudget>();
    items_budget->remaining = items;
    items_budget->per_value_limit = items;
    mem::ReadLimitScope rows_scope(mem::ReadLimitKind::RowsRead, rows_budget);
    mem::ReadLimitScope items_scope(mem::ReadLimitKind::ReturnedItems, items_budget);
    return {answer(read()), rows_budget->remaining.load(), items_budget->remaining.load()};
  }

  void TearDown() override {
    graph_.reset();
    engine_.reset();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string region_ = "r";
  std::string table_;
  std::mt19937_64 rng_{20261216};
};

TEST_P(ProvenanceParityTest, AnswersAndChargesFollowTheDefiningReads) {
  const int64_t now = mem::unix_now_micros();
  std::vector<int64_t> ids, others;
  for (int i = 0; i < 12; ++i) ids.push_back(store(region_, i % 2 == 0, std::nullopt));
  for (int i = 0; i < 3; ++i) others.push_back(store("o", true, std::nullopt));
  auto pick = [&](const std::vector<int64_t>& from) { return from[rng_() % from.size()]; };
  auto any_id = [&] {
    const uint64_t r = rng_() % 10;
    if (r == 0) return pick(others);
    if (r == 1) return int64_t{999999};
    return pick(ids);
  };
  std::map<std::string, uint64_t> outcomes;
  std::vector<std::pair<int64_t, int64_t>> made;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    const int64_t a = pick(ids), b = any_id();
    switch (rng_() % 8) {
      case 0: {
        const bool immutable = rng_() % 2 == 0;
        ids.push_back(store(region_, immutable, rng_() % 4 == 0 ? std::optional(now + 3'600'000'000) : std::nullopt));
        break;
      }
      case 1:
      case 2:
        // Through the engine: both ends live in the region, or refused.
        if (mem::link(*engine_, region_, a, b, mem::EdgeKind::Refines, 0.5f, nullptr)) made.emplace_back(a, b);
        break;
      case 3:
        // Behind the engine's back: any ends, sometimes with evidence.
        exec("INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES (" + std::to_string(a) +
             ", " + std::to_string(b) + ", 'refines', 2.0, " +
             (rng_() % 2 ? std::string("NULL") : std::string("CAST('{\"why\":[\"x\",1.50,true,1e2,-0.0]}' AS JSONB)")) +
             ") ON CONFLICT DO NOTHING");
        made.emplace_back(a, b);
        break;
      case 4: (void)mem::unlink(*engine_, region_, a, b, mem::EdgeKind::Refines); break;
      case 5: {
        const int64_t victim = pick(ids);
        ASSERT_TRUE(mem::forget(*engine_, region_, std::span(&victim, 1), rng_() % 2 == 0));
        break;
      }
      case 6:
        exec("UPDATE " + table_ + " SET expires_at = created_at WHERE id = " + std::to_string(pick(ids)));
        break;
      case 7: (void)mem::link(*engine_, region_, a, b, mem::EdgeKind::DerivedFrom, 1.0f, nullptr); break;
    }
    for (int k = 0; k < 6; ++k) {
      // Mostly edges made so far, so that the answers are not all false.
      int64_t action = any_id(), goal = any_id();
      if (!made.empty() && rng_() % 3 != 0) std::tie(action, goal) = made[rng_() % made.size()];
      static constexpr uint64_t kBudgets[] = {0, 20, 60, 200, 1u << 20, 1u << 20, 1u << 20, 1u << 20};
      const uint64_t rows = kBudgets[rng_() % 8], items = kBudgets[rng_() % 8];
      const uint64_t sql_bytes = rng_() % 6 == 0 ? 1u << 20 : 0;
      const Probe want = probe(rows, items, sql_bytes, [&] { return oracle(action, goal); });
      const Probe got = probe(rows, items, sql_bytes, [&] { return g().has_provenance(action, goal); });
      EXPECT_EQ(got, want) << action << " -> " << goal << " rows " << rows << " items " << items << " sql "
                           << sql_bytes << ": " << got.outcome << " / " << want.outcome;
      ++outcomes[want.outcome];
      // With no limit open nothing is charged, and the goal's row is read
      // for its owner, expiry and flag alone.
      const std::string free_want = answer(oracle(action, goal));
      EXPECT_EQ(answer(g().has_provenance(action, goal)), free_want) << action << " -> " << goal << " unlimited";
      ++outcomes["unlimited " + free_want];
    }
  }
  // Every kind of answer came up: true, false and refused charges, and
  // true and false with no limit open.
  EXPECT_GT(outcomes["true"], 10u);
  EXPECT_GT(outcomes["false"], 10u);
  EXPECT_GT(outcomes["unlimited true"], 10u);
  EXPECT_GT(outcomes["unlimited false"], 10u);
  EXPECT_GT(outcomes.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Regions, ProvenanceParityTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::ai::testing
