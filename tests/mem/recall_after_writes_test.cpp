// Recalls of a plaintext region right after writes: the keyword counts kept
// between recalls must follow every commit. A seeded run interleaves
// remembers, text updates by plain SQL, payload updates, forgets,
// rolled-back transactions and recalls; every recall must equal a cold one
// (the kept counts set aside, so that one counts the stored texts afresh),
// and the last ones must equal recalls of the database opened again. A
// recall after nothing but remembers segments only about the texts they
// added, not the region's, also when payloads were updated meanwhile.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/plain_term_counts.hpp"
#include "mem/recall/recall.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "random_words.hpp"

namespace dz::mem::testing {
namespace {

constexpr uint64_t kDim = 16;

// Each hit's id, relevance and distance to the bit.
std::vector<std::string> hit_lines(const std::vector<AtomHit>& hits) {
  std::vector<std::string> out;
  for (const AtomHit& h : hits) {
    out.push_back(fmt::format("{} {:a} {:a} {}", h.id, h.relevance.value_or(-1.0f), h.distance.value_or(-1.0f),
                              h.text));
  }
  return out;
}

class RecallAfterWrites : public MemTest {
 protected:
  const int64_t anchor_micros_ =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3'600'000'000;

  void open_engine() {
    engine_ = engine();
    ASSERT_NE(engine_, nullptr);
  }

  // Recency is scored against one fixed anchor, an hour past the test's
  // start: with the clock as anchor, recalls compared across a reopen on a
  // slow machine would differ in their recency scores.
  std::vector<std::string> recall_lines(const std::string& text) {
    RecallQuery query = RecallQuery::standard(text, 10);
    query.as_of_micros = anchor_micros_;
    auto hits = recall(*engine_, "r", query);
    EXPECT_TRUE(hits) << outcome(hits);
    return hits ? hit_lines(*hits) : std::vector<std::string>{};
  }

  // A recall whose keyword counts are made afresh from the stored texts: the
  // region's kept counts are set aside for it and put back after.
  std::vector<std::string> cold_recall_lines(const std::string& text) {
    auto region = engine_->resolve_region("r");
    EXPECT_TRUE(region);
    const std::string key = "mem:recall-term-counts:" + region->atom_table + ":" + std::to_string(region->region_id);
    std::shared_ptr<PlainTermCounts> kept;
    {
      auto locked = db_->extensions()->lock();
      kept = locked.get<PlainTermCounts>(key);
      locked.erase(key);
    }
    std::vector<std::string> lines = recall_lines(text);
    auto locked = db_->extensions()->lock();
    if (kept != nullptr) {
      locked.put<PlainTermCounts>(key, kept);
    } else {
      locked.erase(key);
    }
    return lines;
  }

  std::string atom_table() {
    auto region = engine_->resolve_region("r");
    EXPECT_TRUE(region);
    return region ? region->atom_table : std::string();
  }

  std::shared_ptr<MemoryEngine> engine_;
};

TEST_F(RecallAfterWrites, EveryRecallEqualsAColdOne) {
  open_engine();
  ASSERT_TRUE(engine_->create_region("r", E(kDim, EmbeddingMetric::Cosine, "mock")));
  std::mt19937_64 rng(20261217);
  std::vector<int64_t> live;
  {
    // Past the size at which recall reads a narrow pool and its texts by id.
    std::vector<AtomInput> batch;
    for (int i = 0; i < 1100; ++i) {
      AtomInput a;
      a.kind = "note";
      a.text = random_words(rng, 12);
      batch.push_back(std::move(a));
    }
    auto ids = remember_batch(*engine_, "r", batch);
    ASSERT_TRUE(ids) << outcome(ids);
    live = *ids;
  }
  const std::string table = atom_table();
  auto pick = [&] { return live[rng() % live.size()]; };
  std::vector<std::string> queries;
  // Atoms remembered since the last recall, while no commit changed or
  // removed a text.
  bool texts_kept = false;
  uint64_t appended = 0;
  int bounded = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    switch (rng() % 8) {
      case 0:
      case 1: {
        for (uint64_t n = 1 + rng() % 3; n > 0; --n) {
          AtomInput a;
          a.kind = "note";
          a.text = random_words(rng, 8);
          auto id = remember(*engine_, "r", a, {}, nullptr);
          ASSERT_TRUE(id) << outcome(id);
          live.push_back(*id);
          ++appended;
        }
        break;
      }
      case 2: {
        auto c = conn();
        auto done = c->execute(fmt::format("UPDATE {} SET text_content = '{}' WHERE id = {}", table,
                                           random_words(rng, 6), pick()));
        ASSERT_TRUE(done) << done.error().display();
        texts_kept = false;
        break;
      }
      case 3: {
        auto updated = update_atom_payload(*engine_, "r", pick(), *json::json_from_str(R"({"moved":true})"));
        ASSERT_TRUE(updated) << outcome(updated);
        break;
      }
      case 4: {
        const size_t at = rng() % live.size();
        const int64_t gone[] = {live[at]};
        auto receipt = forget(*engine_, "r", gone, true);
        ASSERT_TRUE(receipt) << outcome(receipt);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        texts_kept = false;
        break;
      }
      case 5: {
        // Changes that never commit.
        auto c = conn();
        for (const std::string& sql :
             {std::string("BEGIN"),
              fmt::format("UPDATE {} SET text_content = 'river river river' WHERE id = {}", table, pick()),
              fmt::format("DELETE FROM {} WHERE id = {}", table, pick()), std::string("ROLLBACK")}) {
          auto done = c->execute(sql);
          ASSERT_TRUE(done) << sql << ": " << done.error().display();
        }
        break;
      }
      default: {
        const std::string query = random_words(rng, 3);
        const uint64_t segmented = TermCountCache::texts_segmented();
        const std::vector<std::string> warm = recall_lines(query);
        EXPECT_FALSE(warm.empty());
        if (texts_kept) {
          EXPECT_LE(TermCountCache::texts_segmented() - segmented, appended + 1);
          bounded += appended > 0;
        }
        texts_kept = true;
        appended = 0;
        EXPECT_EQ(warm, cold_recall_lines(query)) << query;
        queries.push_back(query);
        break;
      }
    }
  }
  ASSERT_GE(queries.size(), 20u);
  EXPECT_GE(bounded, 5);

  // The last recalls against the database opened afresh.
  queries.erase(queries.begin(), queries.end() - 8);
  std::vector<std::vector<std::string>> warm;
  for (const std::string& q : queries) warm.push_back(recall_lines(q));
  engine_.reset();
  reopen();
  open_engine();
  ASSERT_TRUE(engine_->attach_existing_region("r", E(kDim, EmbeddingMetric::Cosine, "mock"), CancelFlag(), false));
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(recall_lines(queries[i]), warm[i]) << queries[i];
}

}  // namespace
}  // namespace dz::mem::testing
