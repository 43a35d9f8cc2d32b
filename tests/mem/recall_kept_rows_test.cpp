// The rows the nearest-neighbour road keeps between recalls (and carries
// across plain remembers) never change an answer: under a seeded mix of
// remembers, forgets, payload updates and re-embeds, every recall answers
// with the ids, text, payload, relevance and distance, and is charged the
// bytes, of the same recall with no kept rows.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include <fmt/format.h>

#include "core/database.hpp"
#include "json/json_writer.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/sealed/forget.hpp"
#include "recall_fixture.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/compiled/counters.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem::testing {
namespace {

// Vectors from the text alone, under a model name of the caller's choosing:
// a re-embed with it rewrites every vector in place.
class TextHashEmbedder final : public Embedder {
 public:
  explicit TextHashEmbedder(std::string model) : model_(std::move(model)) {}
  uint64_t dim() const override { return 8; }
  EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return model_; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag&) const override {
    std::vector<Embedding> out;
    for (const std::string_view t : texts) {
      std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string_view>()(t) ^ std::hash<std::string>()(model_)));
      Embedding v(8);
      for (float& x : v) x = float(int(rng() % 33) - 16) / 8.0f;
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  std::string model_;
};

class RecallKeptRowsTest : public RecallTest {
 protected:
  struct Answer {
    std::vector<std::string> hits;
    uint64_t charged = 0;
  };

  Answer answer(const RecallQuery& q, std::string_view region = "r") {
    Answer out;
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = UINT64_MAX / 2;
    budget->per_value_limit = UINT64_MAX / 2;
    {
      sql::ReadBudgetScope scope(budget);
      auto hits = run(region, q);
      EXPECT_TRUE(hits) << hits.error().display();
      if (hits) {
        for (const AtomHit& h : *hits) {
          out.hits.push_back(fmt::format("{} {} {} {:08x} {:08x}", h.id, h.text, json::render_json(h.payload).value_or("?"),
                                         std::bit_cast<uint32_t>(h.relevance.value_or(-1.0f)),
                                         std::bit_cast<uint32_t>(h.distance.value_or(-1.0f))));
        }
      }
    }
    out.charged = UINT64_MAX / 2 - budget->remaining.load();
    return out;
  }

  // The same recall with the kept rows set aside, then put back.
  Answer cold_answer(const RecallQuery& q, std::string_view region = "r") {
    const std::string key = sql::ann_resident_rows_key(engine_->resolve_region(region)->atom_table);
    std::shared_ptr<sql::AnnResidentRows> kept = db_->extensions()->get<sql::AnnResidentRows>(key);
    db_->extensions()->lock().erase(key);
    Answer out = answer(q, region);
    if (kept) db_->extensions()->lock().put(key, std::move(kept));
    return out;
  }
};

int64_t fixed_now() { return 1'760'000'000'000'000; }

TEST_F(RecallKeptRowsTest, EveryRecallAnswersAsWithoutKeptRows) {
  // Recency scores are read at one time in every recall.
  set_clock_for_testing(&fixed_now);
  struct RestoreClock {
    ~RestoreClock() { set_clock_for_testing(nullptr); }
  } restore;
  const char* words[] = {"river", "stone", "lantern", "quartz", "meadow", "harbor", "ember", "falcon"};
  std::mt19937 rng(20261219u);
  auto text = [&] { return fmt::format("{} {} {}", words[rng() % 8], words[rng() % 8], rng() % 50); };
  auto random_vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = float(int(rng() % 33) - 16) / 8.0f;
    return v;
  };
  // More atoms than a statement result cache keeps rows, so that no
  // repeated pool statement is answered from one.
  std::vector<AtomInput> batch;
  for (int i = 0; i < 2600; ++i) {
    AtomInput a = atom(text());
    a.embedding = random_vector();
    batch.push_back(std::move(a));
  }
  auto stored = remember_batch(*engine_, "r", batch);
  ASSERT_TRUE(stored) << stored.error().display();
  std::vector<int64_t> live = *stored;
  const uint64_t carried_before = sql::ann_resident_rows_carried();
  int reembeds = 0;
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    const uint32_t op = rng() % 8;
    if (op == 0) {
      const size_t at = rng() % live.size();
      const std::vector<int64_t> gone{live[at]};
      ASSERT_TRUE(forget(*engine_, "r", gone, true));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op == 1) {
      auto payload = json::json_from_str(fmt::format("{{\"n\": {}}}", rng() % 100));
      ASSERT_TRUE(payload);
      ASSERT_TRUE(update_atom_payload(*engine_, "r", live[rng() % live.size()], std::move(*payload)));
    } else if (op == 2 && reembeds < 2) {
      ++reembeds;
      auto report = reembed_region(*engine_, "r", std::make_shared<TextHashEmbedder>(fmt::format("hash-{}", reembeds)));
      ASSERT_TRUE(report) << report.error().display();
    } else {
      for (uint32_t n = 1 + rng() % 3; n > 0; --n) live.push_back(put("r", Spec(text(), random_vector())));
    }
    RecallQuery with_text = text_query(fmt::format("{} {}", words[rng() % 8], words[rng() % 8]), 10);
    with_text.embedding = random_vector();
    const RecallQuery queries[] = {with_text, vector_query(random_vector(), 1 + rng() % 60)};
    // A recall of one atom first does what the first recall after a write
    // does once (an index rebuilt after a re-embed, a term table brought
    // up to date), so that the charges below are the recalls' own; its
    // pool statement is the first to meet the kept rows.
    ASSERT_EQ(answer(vector_query(random_vector(), 1)).hits.size(), 1u);
    for (const RecallQuery& q : queries) {
      const Answer warm = answer(q);
      const uint64_t cache_hits = sql::compiled_counters().result_cache_hits.load();
      const Answer cold = cold_answer(q);
      ASSERT_FALSE(cold.hits.empty());
      EXPECT_EQ(warm.hits, cold.hits);
      EXPECT_EQ(warm.charged, cold.charged);
      // The cold recall read its pool afresh.
      EXPECT_EQ(sql::compiled_counters().result_cache_hits.load(), cache_hits);
    }
  }
  // The remembers carried kept rows to later states.
  EXPECT_GT(sql::ann_resident_rows_carried(), carried_before);
}

// A forgotten atom's kept row (its bytes and its cell starts) goes with the
// forget's commit, in a plaintext and an encrypted region alike: no object
// kept for the table after the forget holds it, and the next recall answers
// as a cold one without it.
TEST_F(RecallKeptRowsTest, AForgottenAtomsKeptRowGoesWithTheForget) {
  set_clock_for_testing(&fixed_now);
  struct RestoreClock {
    ~RestoreClock() { set_clock_for_testing(nullptr); }
  } restore;
  std::mt19937 rng(20261217u);
  auto random_vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = float(int(rng() % 33) - 16) / 8.0f;
    return v;
  };
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    std::vector<AtomInput> batch;
    for (int i = 0; i < 400; ++i) {
      AtomInput a = atom(fmt::format("atom {} {}", region, i));
      a.embedding = random_vector();
      batch.push_back(std::move(a));
    }
    auto stored = remember_batch(*engine_, region, batch);
    ASSERT_TRUE(stored) << stored.error().display();
    const std::string key = sql::ann_resident_rows_key(engine_->resolve_region(region)->atom_table);
    const std::vector<float> q = random_vector();
    const Answer first = answer(vector_query(q, 40), region);
    ASSERT_FALSE(first.hits.empty());
    const int64_t nearest = std::stoll(first.hits.front().substr(0, first.hits.front().find(' ')));
    {
      std::shared_ptr<sql::AnnResidentRows> kept = db_->extensions()->get<sql::AnnResidentRows>(key);
      if (kept) EXPECT_TRUE(kept->find(nearest).has_value());
    }
    const std::vector<int64_t> gone{nearest};
    ASSERT_TRUE(forget(*engine_, region, gone, true));
    if (std::shared_ptr<sql::AnnResidentRows> kept = db_->extensions()->get<sql::AnnResidentRows>(key)) {
      EXPECT_FALSE(kept->find(nearest).has_value());
    }
    // A recall of one atom rebuilds what the forget dropped, so that the
    // charges below are the recalls' own.
    ASSERT_EQ(answer(vector_query(random_vector(), 1), region).hits.size(), 1u);
    const Answer warm = answer(vector_query(q, 40), region);
    const Answer cold = cold_answer(vector_query(q, 40), region);
    EXPECT_EQ(warm.hits, cold.hits);
    EXPECT_EQ(warm.charged, cold.charged);
    for (const std::string& hit : warm.hits) EXPECT_NE(std::stoll(hit.substr(0, hit.find(' '))), nearest);
    if (std::shared_ptr<sql::AnnResidentRows> kept = db_->extensions()->get<sql::AnnResidentRows>(key)) {
      EXPECT_FALSE(kept->find(nearest).has_value());
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
