// Recall ranks a plaintext pool that carries only what ranking reads of
// every candidate (id, importance, creation time, distance), scores keywords
// from counts kept by id, and reads the other fields of the hits alone. The narrow pool must name the very atoms, in the very
// order, with the very values of the whole pool; the fields read afterwards
// must be the pool's own, and a write to the atom table between the two
// reads must be seen (the recall then reads its pool whole).
#include <bit>
#include <random>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/recall/candidate_details.hpp"
#include "mem/recall/candidates.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/plain_term_counts.hpp"
#include "live_buffer_registry.hpp"
#include "mem_fixture.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem::testing {
namespace {

class RecallNarrowPoolTest : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    engine_ = engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->create_region("r", E(8, EmbeddingMetric::Cosine, "mock")));
    std::mt19937 rng(20261216u);
    std::vector<AtomInput> atoms;
    for (int i = 0; i < 90; ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "fact" : (i % 3 == 1 ? "note" : "event");
      a.text = fmt::format("word{} common {}", i % 11, i % 2 ? "odd" : "even");
      std::vector<float> v(8);
      for (float& x : v) x = float(int(rng() % 200) - 100) / 37.0f;
      a.embedding = v;
      a.payload = *json::json_from_str(fmt::format(R"({{"i":{},"tag":"t{}"}})", i, i % 4));
      a.importance = float(rng() % 100) / 100.0f;
      a.confidence = float(rng() % 100) / 100.0f;
      if (i % 7 == 0) a.expires_at = unix_now_micros() + 86400LL * 1000000 * 365;
      a.immutable = i % 5 == 0;
      atoms.push_back(std::move(a));
    }
    ASSERT_TRUE(remember_batch(*engine_, "r", atoms));
    region_ = engine_->resolve_region("r").value();
  }
  void TearDown() override {
    engine_.reset();
    MemTest::TearDown();
  }

  CandidateStatement statement(const RecallQuery& q) {
    auto st = build_candidate_statement(region_, q, *q.embedding, unix_now_micros());
    EXPECT_TRUE(st) << outcome(st);
    return st ? std::move(*st) : CandidateStatement{};
  }

  std::shared_ptr<MemoryEngine> engine_;
  RegionHandle region_;
};

TEST_F(RecallNarrowPoolTest, NarrowPoolAndLateFieldsEqualTheWholePool) {
  const std::vector<float> query = {1, -0.5f, 0.25f, 2, 0, -1, 0.5f, 1};
  struct Case {
    const char* label;
    std::vector<std::string> kinds;
    const char* filter;
    std::optional<std::string> text;
    bool budget = false;  // a SQL read budget open: a text request's pool carries the texts
  };
  const Case cases[] = {{"plain", {}, nullptr, std::nullopt},
                        {"kinds", {"note", "event"}, nullptr, std::nullopt},
                        {"payload", {}, R"({"tag":"t1"})", std::nullopt},
                        {"text", {}, nullptr, "word3 odd"},
                        {"text and kinds", {"fact"}, nullptr, "common"},
                        {"text under a budget", {}, nullptr, "word3 odd", true},
                        {"no text under a budget", {}, nullptr, std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<sql::ReadBudgetScope> budget;
    if (c.budget) {
      auto b = std::make_shared<txn::ReadBudget>();
      b->remaining = uint64_t{1} << 40;
      b->per_value_limit = uint64_t{1} << 30;
      budget.emplace(b);
    }
    RecallQuery q = RecallQuery::standard(c.text, 10);
    q.embedding = query;
    q.kinds = c.kinds;
    if (c.filter) q.payload_filter = *json::json_from_str(c.filter);
    const CandidateStatement st = statement(q);
    auto whole = fetch_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_TRUE(whole) << outcome(whole);
    auto narrow = fetch_narrow_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_TRUE(narrow) << outcome(narrow);
    std::vector<OpenedAtom>& all = whole->candidates;
    std::vector<NarrowCandidate>& some = narrow->pool.candidates;
    ASSERT_GT(all.size(), 8u);
    ASSERT_EQ(some.size(), all.size());
    std::vector<OpenedAtom> opened(all.size());
    std::vector<OpenedAtom*> chosen;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(some[i].id, all[i].id);
      EXPECT_EQ(some[i].distance, all[i].distance);
      EXPECT_EQ(some[i].score, all[i].score);
      EXPECT_EQ(some[i].created_at, all[i].created_at);
      // Texts come with the late fields unless the pool carries them.
      EXPECT_EQ(st.narrow_has_text, c.text && c.budget);
      EXPECT_EQ(some[i].text_view(), st.narrow_has_text ? all[i].text_view() : "");
      if (i % 2 == 1) {
        open_narrow_candidate(some[i], opened[i]);
        chosen.push_back(&opened[i]);
      }
    }
    auto read = read_candidate_details(*engine_, "r", region_, narrow->atom_table_state, chosen, CancelFlag());
    ASSERT_TRUE(read) << outcome(read);
    ASSERT_TRUE(*read);
    for (size_t i = 1; i < all.size(); i += 2) {
      EXPECT_EQ(opened[i].id, all[i].id);
      EXPECT_EQ(opened[i].kind, all[i].kind) << some[i].id;
      EXPECT_EQ(opened[i].payload, all[i].payload) << some[i].id;
      EXPECT_EQ(opened[i].confidence, all[i].confidence) << some[i].id;
      EXPECT_EQ(opened[i].expires_at, all[i].expires_at) << some[i].id;
      EXPECT_EQ(opened[i].immutable, all[i].immutable) << some[i].id;
      EXPECT_EQ(opened[i].text_view(), all[i].text_view()) << some[i].id;
    }
  }
}

// A pool row's cells are read in place when they are the cells a pool
// holds (an INTEGER id, a TIMESTAMP, REALs finite as f32); any other
// importance (NULL, one that overflows f32, and the bounds around it) is
// left to the checked conversion: the narrow pool reads every one as the
// whole pool does, or fails with its error.
TEST_F(RecallNarrowPoolTest, StoredImportancesReadAsTheWholePoolReadsThem) {
  const std::vector<float> query = {0.25f, -1, 1, 0.5f, 2, -0.5f, 0, 1};
  const char* stored[] = {"NULL",  "0",      "-0.0",   "1e-45",    "0.1",   "3.4028234663852886e38",
                          "1e300", "-1e300", "-3.4028235677973366e38"};
  for (const char* value : stored) {
    SCOPED_TRACE(value);
    ASSERT_EQ(run(fmt::format("UPDATE {} SET score = {} WHERE id % 3 = 0", region_.atom_table, value)), "ok");
    RecallQuery q = RecallQuery::standard(std::nullopt, 10);
    q.embedding = query;
    const CandidateStatement st = statement(q);
    auto whole = fetch_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    auto narrow = fetch_narrow_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_EQ(outcome(narrow), outcome(whole));
    if (!whole) continue;
    const std::vector<OpenedAtom>& all = whole->candidates;
    const std::vector<NarrowCandidate>& some = narrow->pool.candidates;
    ASSERT_EQ(some.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(some[i].id, all[i].id);
      EXPECT_EQ(std::bit_cast<uint32_t>(some[i].score), std::bit_cast<uint32_t>(all[i].score)) << all[i].id;
      EXPECT_EQ(some[i].distance.has_value(), all[i].distance.has_value());
      if (some[i].distance && all[i].distance) {
        EXPECT_EQ(std::bit_cast<uint32_t>(*some[i].distance), std::bit_cast<uint32_t>(*all[i].distance));
      }
      EXPECT_EQ(some[i].created_at, all[i].created_at);
    }
  }
}

// Each write between the pool and the late read refuses the late fields: an
// update of a hit's payload, a forgotten hit, a new atom.
TEST_F(RecallNarrowPoolTest, AWriteBetweenTheReadsRefusesTheLateFields) {
  const std::vector<float> query = {0.5f, 1, -1, 0, 2, 0.25f, -0.5f, 1};
  RecallQuery q = RecallQuery::standard(std::nullopt, 10);
  q.embedding = query;
  const CandidateStatement st = statement(q);
  std::vector<std::function<void(int64_t)>> writes = {
      [&](int64_t id) {
        ASSERT_EQ(run(fmt::format("UPDATE {} SET payload = '{{\"i\":-1}}' WHERE id = {}", region_.atom_table, id)),
                  "ok");
      },
      [&](int64_t id) { ASSERT_EQ(run(fmt::format("DELETE FROM {} WHERE id = {}", region_.atom_table, id)), "ok"); },
      [&](int64_t) {
        AtomInput a;
        a.kind = "fact";
        a.text = "late";
        a.embedding = query;
        ASSERT_TRUE(remember_batch(*engine_, "r", std::span<const AtomInput>(&a, 1)));
      },
  };
  for (size_t w = 0; w < writes.size(); ++w) {
    SCOPED_TRACE(w);
    auto narrow = fetch_narrow_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_TRUE(narrow) << outcome(narrow);
    ASSERT_GT(narrow->pool.candidates.size(), 2u);
    std::vector<OpenedAtom> opened(2);
    open_narrow_candidate(narrow->pool.candidates[0], opened[0]);
    open_narrow_candidate(narrow->pool.candidates[1], opened[1]);
    std::vector<OpenedAtom*> chosen = {&opened[0], &opened[1]};
    writes[w](chosen[0]->id);
    auto read = read_candidate_details(*engine_, "r", region_, narrow->atom_table_state, chosen, CancelFlag());
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_FALSE(*read);
  }
}

// Keyword scores from counts kept by id equal those of the whole pool's own
// texts: on a cold cache (every text read), on a warm one (none read), and
// after a text is updated, when the old pool's state is refused and a new
// pool reads its texts again and scores the new text.
TEST_F(RecallNarrowPoolTest, KeywordScoresByIdEqualThoseOfThePoolTexts) {
  RecallQuery all = RecallQuery::standard(std::string("word3 odd common"), 10);
  all.embedding = std::vector<float>{1, 0.5f, -0.25f, 2, 0, -1, 0.5f, 1};
  RecallQuery tagged = all;
  tagged.payload_filter = *json::json_from_str(R"({"tag":"t1"})");
  const QueryTerms terms = query_terms(*all.text);
  std::vector<int64_t> read_ids;
  auto round = [&](const RecallQuery& q, size_t expect_read) {
    const CandidateStatement st = statement(q);
    ASSERT_FALSE(st.narrow_has_text);
    auto whole = fetch_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_TRUE(whole) << outcome(whole);
    ASSERT_TRUE(keyword_scores(whole->candidates, terms, CancelFlag()));
    auto narrow = fetch_narrow_recall_candidates(*engine_, "r", region_, st, CancelFlag());
    ASSERT_TRUE(narrow) << outcome(narrow);
    std::vector<NarrowCandidate>& some = narrow->pool.candidates;
    ASSERT_EQ(some.size(), whole->candidates.size());
    read_ids.clear();
    const AtomTextReader reader = [&](std::span<const int64_t> ids) {
      read_ids.insert(read_ids.end(), ids.begin(), ids.end());
      return read_candidate_texts(*engine_, "r", region_, narrow->atom_table_state, ids, CancelFlag());
    };
    auto scored = plain_keyword_scores_by_id(*engine_->database(), region_, narrow->atom_table_state,
                                             narrow->text_column, some, terms, reader, CancelFlag());
    ASSERT_TRUE(scored) << outcome(scored);
    ASSERT_TRUE(*scored);
    EXPECT_EQ(read_ids.size(), expect_read);
    size_t matched = 0;
    for (size_t i = 0; i < some.size(); ++i) {
      EXPECT_EQ(some[i].id, whole->candidates[i].id);
      EXPECT_EQ(some[i].keyword_score, whole->candidates[i].keyword_score) << some[i].id;
      matched += some[i].keyword_score != 0.0f;
    }
    EXPECT_GT(matched, 0u);
  };
  // A region too large to read all its texts after each change carries them
  // in its pool.
  RegionHandle large = region_;
  large.max_atom_id = std::make_shared<std::atomic<int64_t>>(20000);
  auto large_statement = build_candidate_statement(large, all, *all.embedding, unix_now_micros());
  ASSERT_TRUE(large_statement) << outcome(large_statement);
  EXPECT_TRUE(large_statement->narrow_has_text);
  // A few texts by id, then the many others with the whole region, then none.
  round(tagged, 23);
  round(all, 67);
  round(all, 0);

  const CandidateStatement st = statement(all);
  auto before = fetch_narrow_recall_candidates(*engine_, "r", region_, st, CancelFlag());
  ASSERT_TRUE(before) << outcome(before);
  const int64_t changed = before->pool.candidates[0].id;
  ASSERT_EQ(run(fmt::format("UPDATE {} SET text_content = 'word3 word3 odd' WHERE id = {}", region_.atom_table,
                            changed)),
            "ok");
  const int64_t ids[] = {changed};
  auto stale_texts = read_candidate_texts(*engine_, "r", region_, before->atom_table_state, ids, CancelFlag());
  ASSERT_TRUE(stale_texts) << outcome(stale_texts);
  EXPECT_FALSE(stale_texts->has_value());
  const AtomTextReader unused = [&](std::span<const int64_t>) {
    ADD_FAILURE() << "texts read for a pool of an old state";
    return read_candidate_texts(*engine_, "r", region_, before->atom_table_state, {}, CancelFlag());
  };
  auto refused = plain_keyword_scores_by_id(*engine_->database(), region_, before->atom_table_state,
                                            before->text_column, before->pool.candidates, terms, unused, CancelFlag());
  ASSERT_TRUE(refused) << outcome(refused);
  EXPECT_FALSE(*refused);
  round(all, 90);
}

// Scores by id are written for every candidate or for none: a reader that
// leaves out a text it was asked for, whether the candidate's place is
// early or late in the pool and the other texts were counted before or not,
// makes the scoring answer none and write nothing.
TEST_F(RecallNarrowPoolTest, KeywordScoresByIdWriteNothingWhenATextIsLeftOut) {
  RecallQuery all = RecallQuery::standard(std::string("word3 odd common"), 10);
  all.embedding = std::vector<float>{1, 0.5f, -0.25f, 2, 0, -1, 0.5f, 1};
  const QueryTerms terms = query_terms(*all.text);
  struct Case {
    const char* name;
    bool counted_before;  // every other text counted by an earlier scoring
    bool last;            // the text left out is the pool's last, else its first
  };
  const Case cases[] = {{"first, nothing counted", false, false},
                        {"last, nothing counted", false, true},
                        {"first, the others counted", true, false},
                        {"last, the others counted", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state of the atom table after an UPDATE of a text: no counts
    // kept by id yet.
    ASSERT_EQ(run(fmt::format("UPDATE {} SET text_content = text_content WHERE id = (SELECT min(id) FROM {})",
                              region_.atom_table, region_.atom_table)),
              "ok");
    auto narrow = fetch_narrow_recall_candidates(*engine_, "r", region_, statement(all), CancelFlag());
    ASSERT_TRUE(narrow) << outcome(narrow);
    std::vector<NarrowCandidate>& pool = narrow->pool.candidates;
    ASSERT_GE(pool.size(), 2u);
    const int64_t left_out = c.last ? pool.back().id : pool.front().id;
    const AtomTextReader whole = [&](std::span<const int64_t> ids) {
      return read_candidate_texts(*engine_, "r", region_, narrow->atom_table_state, ids, CancelFlag());
    };
    const AtomTextReader leaving_out = [&](std::span<const int64_t> ids) {
      auto texts = whole(ids);
      if (texts && *texts) {
        std::erase_if(**texts, [&](const auto& text) { return text.first == left_out; });
      }
      return texts;
    };
    if (c.counted_before) {
      std::vector<NarrowCandidate> others;
      for (const NarrowCandidate& n : pool) {
        if (n.id != left_out) others.push_back(n);
      }
      auto scored = plain_keyword_scores_by_id(*engine_->database(), region_, narrow->atom_table_state,
                                               narrow->text_column, others, terms, leaving_out, CancelFlag());
      ASSERT_TRUE(scored) << outcome(scored);
      ASSERT_TRUE(*scored);
    }
    for (NarrowCandidate& n : pool) n.keyword_score = -1.0f;
    auto scored = plain_keyword_scores_by_id(*engine_->database(), region_, narrow->atom_table_state,
                                             narrow->text_column, pool, terms, leaving_out, CancelFlag());
    ASSERT_TRUE(scored) << outcome(scored);
    EXPECT_FALSE(*scored);
    for (const NarrowCandidate& n : pool) EXPECT_EQ(n.keyword_score, -1.0f) << n.id;
  }
}

// The narrow pool's rows land in a buffer reused between recalls, with no
// row and no wiped candidate record built per candidate; a pool still held keeps its own values (texts
// included) while a later pool is read.
TEST_F(RecallNarrowPoolTest, NarrowPoolsBuildNoRowPerCandidateAndKeepTheirValues) {
  auto budget = std::make_shared<txn::ReadBudget>();
  budget->remaining = uint64_t{1} << 40;
  budget->per_value_limit = uint64_t{1} << 30;
  for (const bool texts : {false, true}) {
    SCOPED_TRACE(texts ? "texts" : "no texts");
    std::optional<sql::ReadBudgetScope> scope;
    if (texts) scope.emplace(budget);
    RecallQuery first = RecallQuery::standard(texts ? std::optional<std::string>("odd") : std::nullopt, 10);
    first.embedding = std::vector<float>{1, -0.5f, 0.25f, 2, 0, -1, 0.5f, 1};
    RecallQuery second = first;
    second.embedding = std::vector<float>{-2, 1, 0, 0.5f, 1, 1, -1, 0};
    const CandidateStatement st1 = statement(first);
    const CandidateStatement st2 = statement(second);
    ASSERT_EQ(st1.narrow_has_text, texts);
    auto whole = fetch_recall_candidates(*engine_, "r", region_, st1, CancelFlag());
    ASSERT_TRUE(whole) << outcome(whole);
    const uint64_t built = sql::AnnItemRows::rows_built();
    const size_t opened = live_buffers_made();
    auto held = fetch_narrow_recall_candidates(*engine_, "r", region_, st1, CancelFlag());
    ASSERT_TRUE(held) << outcome(held);
    auto later = fetch_narrow_recall_candidates(*engine_, "r", region_, st2, CancelFlag());
    ASSERT_TRUE(later) << outcome(later);
    EXPECT_EQ(sql::AnnItemRows::rows_built(), built);
    // Nor a candidate record to wipe: only hits are opened.
    EXPECT_EQ(live_buffers_made(), opened);
    const std::vector<OpenedAtom>& all = whole->candidates;
    const std::vector<NarrowCandidate>& some = held->pool.candidates;
    ASSERT_GT(all.size(), 8u);
    ASSERT_EQ(some.size(), all.size());
    ASSERT_NE(later->pool.candidates[0].id, some[0].id);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(some[i].id, all[i].id);
      EXPECT_EQ(some[i].distance, all[i].distance);
      EXPECT_EQ(some[i].score, all[i].score);
      EXPECT_EQ(some[i].created_at, all[i].created_at);
      EXPECT_EQ(some[i].text_view(), texts ? all[i].text_view() : "");
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
