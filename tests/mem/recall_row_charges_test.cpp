// Under a rows-read limit (the MCP server opens one, sharing its budget with
// the SQL reads) a plaintext recall ranks a narrow pool and charges each
// pool row the sizes a whole pool's read charges. Its hits, the budget it
// leaves and the error of a budget that runs out must be those of the whole
// pool, read by a recall of more hits than a narrow pool serves (the pool is
// the whole region either way: fewer atoms than the smallest pool).
#include <random>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/candidate_details.hpp"
#include "mem/recall/pool_row_charges.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem::testing {
namespace {

constexpr uint64_t kWholePoolK = kMaxCandidateDetails + 1;
constexpr uint64_t kNarrowK = 5;
constexpr const char* kKinds[] = {"fact", "evidence", "reflection", "note"};
constexpr const char* kWords[] = {"river", "stone", "cloud", "garden", "orbit", "lantern", "ember", "quartz"};

struct Outcome {
  std::string error;  // "ok" or the display text
  std::vector<AtomHit> hits;
  uint64_t remaining = 0;
};

class RecallRowChargesTest : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    // Commits that sync carry their pages' subtree digests, which prove
    // rows unchanged across a write; without them every row is read again.
    db_.reset();
    core::DatabaseBuilder b = builder(region_keys_);
    b.sync_mode(sync_mode());
    auto h = std::move(b).open();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
    engine_ = engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->create_region("r", E(8, EmbeddingMetric::Cosine, "mock")));
    std::vector<AtomInput> atoms;
    for (int i = 0; i < 1100; ++i) atoms.push_back(atom());
    ASSERT_TRUE(remember_batch(*engine_, "r", atoms));
  }
  void TearDown() override {
    engine_.reset();
    MemTest::TearDown();
  }

  // Texts, kinds and payloads of varied sizes; every 97th payload an array
  // whose charged size (16 bytes a node) far exceeds its stored bytes.
  AtomInput atom() {
    const int i = serial_++;
    AtomInput a;
    a.kind = kKinds[rng_() % 4];
    for (int w = 0, n = 3 + int(rng_() % 20); w < n; ++w) a.text += std::string(w ? " " : "") + kWords[rng_() % 8];
    std::vector<float> v(8);
    for (float& x : v) x = float(int(rng_() % 200) - 100) / 37.0f;
    a.embedding = v;
    if (i % 97 == 0) {
      std::string items = "0";
      for (int n = 0; n < 1500; ++n) items += ",1";
      a.payload = *json::json_from_str("{\"big\":[" + items + "]}");
    } else {
      a.payload = *json::json_from_str(fmt::format(R"({{"i":{},"tag":"t{}","x":[{}]}})", i, i % 4, rng_() % 1000));
    }
    a.importance = float(rng_() % 100) / 100.0f;
    return a;
  }

  // One recall with the MCP server's scopes: one budget for the memory
  // reads and the SQL reads beneath them, a separate one for the output.
  Outcome recall_under(uint64_t k, const std::string& text, uint64_t remaining, uint64_t per_value,
                       bool narrative, std::optional<int64_t> anchor = std::nullopt) {
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = remaining;
    budget->per_value_limit = per_value;
    auto output = std::make_shared<txn::ReadBudget>();
    output->remaining = uint64_t{1} << 40;
    output->per_value_limit = uint64_t{1} << 40;
    Outcome out;
    {
      ReadLimitScope rows(ReadLimitKind::RowsRead, budget);
      ReadLimitScope returned(ReadLimitKind::ReturnedItems, output);
      sql::ReadBudgetScope sql_scope(budget);
      RecallQuery q = RecallQuery::standard(text, k);
      if (narrative) q = std::move(q).apply_context(RecallContext::narrative_default());
      if (anchor) q.as_of_micros = anchor;
      auto hits = recall(*engine_, "r", std::move(q));
      out.error = outcome(hits);
      if (hits) out.hits = std::move(*hits);
    }
    out.remaining = budget->remaining.load();
    return out;
  }

  // Remembers, updates, forgets, refused writes and recalls, seeded; see
  // the tests that run it.
  void run_sequence();

  // The narrow pool's outcome equals the whole pool's, its hits the first
  // of the whole pool's. Returns the whole pool's.
  Outcome expect_same_as_whole_pool(const std::string& text, uint64_t remaining, uint64_t per_value, bool narrative) {
    SCOPED_TRACE(fmt::format("query '{}' remaining {} per value {} narrative {}", text, remaining, per_value,
                             narrative));
    // One recency anchor for both: fresh atoms' recency moves between calls.
    const int64_t anchor = unix_now_micros();
    const Outcome whole = recall_under(kWholePoolK, text, remaining, per_value, narrative, anchor);
    const Outcome narrow = recall_under(kNarrowK, text, remaining, per_value, narrative, anchor);
    EXPECT_EQ(narrow.error, whole.error);
    EXPECT_EQ(narrow.remaining, whole.remaining);
    EXPECT_EQ(narrow.hits.size(), std::min<size_t>(kNarrowK, whole.hits.size()));
    if (narrow.hits.size() != std::min<size_t>(kNarrowK, whole.hits.size())) return whole;
    for (size_t i = 0; i < narrow.hits.size(); ++i) {
      const AtomHit& a = narrow.hits[i];
      const AtomHit& b = whole.hits[i];
      EXPECT_EQ(a.id, b.id) << i;
      EXPECT_EQ(a.kind, b.kind) << a.id;
      EXPECT_EQ(a.text, b.text) << a.id;
      EXPECT_EQ(a.payload, b.payload) << a.id;
      EXPECT_EQ(a.relevance, b.relevance) << a.id;
      EXPECT_EQ(a.distance, b.distance) << a.id;
      EXPECT_EQ(a.importance, b.importance) << a.id;
    }
    return whole;
  }

  virtual txn::SyncMode sync_mode() const { return txn::SyncMode::Normal; }

  RegionHandle region() {
    auto handle = engine_->resolve_region("r");
    EXPECT_TRUE(handle) << outcome(handle);
    return *handle;
  }

  std::shared_ptr<MemoryEngine> engine_;
  std::mt19937 rng_{20261216u};
  int serial_ = 0;
};

// Budgets that run out everywhere along the pool (in the statement, at a
// row, at the last row) and a per-item limit that only the large payloads'
// charges pass over, with and without the narrative kinds.
TEST_F(RecallRowChargesTest, ChargesAndErrorsEqualTheWholePool) {
  const uint64_t unlimited = uint64_t{1} << 40;
  // The first statement pays for the SQL layer's vector index: what a
  // recall spends is measured after it.
  ASSERT_EQ(recall_under(kWholePoolK, "river ember", unlimited, unlimited, false).error, "ok");
  const Outcome full = recall_under(kWholePoolK, "river ember", unlimited, unlimited, false);
  ASSERT_EQ(full.error, "ok");
  const uint64_t spent = unlimited - full.remaining;
  ASSERT_GT(spent, 1100u * 100u);
  expect_same_as_whole_pool("river ember", unlimited, unlimited, false);
  expect_same_as_whole_pool("stone", unlimited, unlimited, true);
  for (uint64_t remaining : {spent, spent - 1, spent - 200, spent - 5000, spent / 2, spent / 7, uint64_t{0}}) {
    expect_same_as_whole_pool("river ember", remaining, unlimited, false);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    expect_same_as_whole_pool(kWords[rng() % 8], spent - rng() % (spent / 3), unlimited, round % 2 == 1);
  }
  // The array payloads are charged some 25 KB and stored in far fewer:
  // refused by their walk over the payload, which stops past the limit.
  for (uint64_t remaining : {unlimited, spent}) {
    const Outcome refused = expect_same_as_whole_pool("quartz", remaining, 20000, remaining == spent);
    EXPECT_TRUE(refused.error.find("20000") != std::string::npos) << refused.error;
  }
  // A budget short of the rows' charges by a few bytes fails at a row.
  EXPECT_NE(expect_same_as_whole_pool("river ember", spent - 1, unlimited, false).error, "ok");
}

// A seeded run of remembers, payload updates, forgets, rolled-back writes
// and recalls: after every write the narrow pool takes over the sizes of
// the rows the write left unchanged, reads the others, and still charges
// and answers as the whole pool (a forgotten atom's size is never charged
// again, a changed payload's old size never charged).
void RecallRowChargesTest::run_sequence() {
  const uint64_t unlimited = uint64_t{1} << 40;
  std::mt19937 rng(99);
  std::vector<int64_t> forgettable;
  for (int step = 0; step < 32; ++step) {
    SCOPED_TRACE(step);
    switch (rng() % 5) {
      case 0: {
        std::vector<AtomInput> atoms;
        for (int n = 1 + int(rng() % 4); n > 0; --n) atoms.push_back(atom());
        auto ids = remember_batch(*engine_, "r", atoms);
        ASSERT_TRUE(ids) << outcome(ids);
        forgettable.insert(forgettable.end(), ids->begin(), ids->end());
        break;
      }
      case 1: {
        std::vector<int64_t> ids = {int64_t(1 + rng() % 1100)};
        if (!forgettable.empty()) ids.push_back(forgettable[rng() % forgettable.size()]);
        ASSERT_TRUE(forget(*engine_, "r", ids, true));
        break;
      }
      case 2: {
        // A payload of another charged size under the same id and text.
        const int64_t id = forgettable.empty() || rng() % 2 ? int64_t(1 + rng() % 1100)
                                                           : forgettable[rng() % forgettable.size()];
        const std::string items = std::string(1 + rng() % 300, '1');
        auto updated = update_atom_payload(*engine_, "r", id,
                                           *json::json_from_str(fmt::format(R"({{"u":"{}","n":[{}]}})", items, step)));
        ASSERT_TRUE(updated || updated.error().is(MemoryErrorKind::AtomNotLive)) << outcome(updated);
        break;
      }
      case 3: {
        // A batch refused whole (one vector of the wrong width) commits nothing.
        std::vector<AtomInput> atoms = {atom(), atom()};
        atoms[1].embedding = std::vector<float>(3, 1.0f);
        ASSERT_FALSE(remember_batch(*engine_, "r", atoms));
        break;
      }
      default: break;
    }
    const std::string text = std::string(kWords[rng() % 8]) + " " + kWords[rng() % 8];
    // The first statement after a write pays for the SQL layer's vector
    // index, whichever road runs it: both are compared after it.
    const Outcome full = recall_under(kWholePoolK, text, unlimited, unlimited, false);
    ASSERT_EQ(full.error, "ok");
    expect_same_as_whole_pool(text, unlimited, unlimited, step % 2 == 0);
    expect_same_as_whole_pool(text, (unlimited - full.remaining) - rng() % 4000, unlimited, false);
  }
}

// With digests the sizes are taken over across writes; without them (a
// database that never syncs) every row is read again.
class RecallRowChargesNoDigestsTest : public RecallRowChargesTest {
 protected:
  txn::SyncMode sync_mode() const override { return txn::SyncMode::Off; }
};

TEST_F(RecallRowChargesTest, RememberUpdateForgetRecallSequenceMatchesTheWholePool) { run_sequence(); }
TEST_F(RecallRowChargesNoDigestsTest, RememberUpdateForgetRecallSequenceMatchesTheWholePool) { run_sequence(); }

// The first narrow recall after k writes reads the sizes of the rows on the
// leaves those writes changed: O(k) rows, not the region's 1,100. A leaf
// here holds a few dozen rows; two leaves' worth bounds the neighbours.
TEST_F(RecallRowChargesTest, FirstRecallAfterWritesReadsOnlyChangedRows) {
  const uint64_t unlimited = uint64_t{1} << 40;
  constexpr uint64_t kNeighbours = 160;
  ASSERT_EQ(recall_under(kNarrowK, "river", unlimited, unlimited, false).error, "ok");
  EXPECT_EQ(narrow_pool_rows_sized(*engine_->database(), region()), 1100u);
  for (const uint64_t k : {1u, 4u, 16u, 64u}) {
    SCOPED_TRACE(k);
    for (uint64_t i = 0; i < k; ++i) ASSERT_TRUE(remember(*engine_, "r", atom(), {}, nullptr));
    ASSERT_EQ(recall_under(kNarrowK, "stone", unlimited, unlimited, false).error, "ok");
    const uint64_t read = narrow_pool_rows_sized(*engine_->database(), region());
    EXPECT_GE(read, k);
    EXPECT_LE(read, k + kNeighbours);
    // A repeat in the same state reads nothing more.
    ASSERT_EQ(recall_under(kNarrowK, "cloud", unlimited, unlimited, false).error, "ok");
    EXPECT_EQ(narrow_pool_rows_sized(*engine_->database(), region()), read);
  }
  // A payload changed in the middle of the region: its leaf is read again.
  ASSERT_TRUE(update_atom_payload(*engine_, "r", 550, *json::json_from_str(R"({"changed":[1,2,3]})")));
  ASSERT_EQ(recall_under(kNarrowK, "ember", unlimited, unlimited, false).error, "ok");
  EXPECT_LE(narrow_pool_rows_sized(*engine_->database(), region()), kNeighbours);
  EXPECT_GE(narrow_pool_rows_sized(*engine_->database(), region()), 1u);
  // A row changed by plain SQL, past the engine, is found changed the same
  // way (the first statement after the write pays for the SQL layer's
  // vector index: the roads are compared after it).
  ASSERT_EQ(run(fmt::format("UPDATE {} SET kind = 'a-much-longer-kind' WHERE id = 700", region().atom_table)), "ok");
  ASSERT_EQ(recall_under(kWholePoolK, "quartz ember", unlimited, unlimited, false).error, "ok");
  expect_same_as_whole_pool("quartz ember", unlimited, unlimited, false);
  EXPECT_LE(narrow_pool_rows_sized(*engine_->database(), region()), kNeighbours);
}

}  // namespace
}  // namespace dz::mem::testing
