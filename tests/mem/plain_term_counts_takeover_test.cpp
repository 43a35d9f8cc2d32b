// After the atom table moves on, a plaintext region's new keyword counts
// take over the counts of the texts met unchanged from the previous state's
// instead of segmenting them again. Scores must equal a fresh segmentation
// of the pool (the oracle), only new and changed texts may be segmented
// (only new ones when the commits between the states only appended atoms),
// and the previous object (which may hold a forgotten atom's text) must be
// let go by that first scoring.
#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/plain_term_counts.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr const char* kWords[] = {"River", "stone", "cloud,", "garden", "orbit", "LANTERN", "ember", "quartz",
                                  "café", "naïve", "x1", "the"};

std::string random_text(std::mt19937& rng) {
  std::string text;
  for (int w = 0, n = 1 + int(rng() % 24); w < n; ++w) text += std::string(w ? " " : "") + kWords[rng() % 12];
  return text;
}

std::vector<OpenedAtom> pool_of(const std::vector<std::pair<int64_t, std::string>>& atoms) {
  std::vector<OpenedAtom> out(atoms.size());
  for (size_t i = 0; i < atoms.size(); ++i) {
    out[i].id = atoms[i].first;
    out[i].text = atoms[i].second;
  }
  return out;
}

// Scores `atoms` through `counts` and through a fresh segmentation; they
// must be equal.
void expect_oracle_scores(PlainTermCounts& counts, const std::vector<std::pair<int64_t, std::string>>& atoms,
                          const QueryTerms& terms) {
  std::vector<OpenedAtom> kept = pool_of(atoms);
  std::vector<OpenedAtom> fresh = pool_of(atoms);
  ASSERT_TRUE(counts.score(kept, terms, CancelFlag()));
  ASSERT_TRUE(keyword_scores(fresh, terms, CancelFlag()));
  size_t matched = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].keyword_score, fresh[i].keyword_score) << kept[i].id;
    matched += fresh[i].keyword_score != 0.0f;
  }
  EXPECT_GT(matched, 0u);
}

TEST(PlainTermCountsTakeover, ScoresEqualAFreshSegmentationAndOnlyNewTextsAreSegmented) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::pair<int64_t, std::string>> atoms;
    for (int64_t id = 1; id <= 300; ++id) atoms.emplace_back(id, random_text(rng));
    auto first = std::make_shared<PlainTermCounts>(AtomTableState{7, 1}, 1);
    expect_oracle_scores(*first, atoms, query_terms(std::string("river ember")));
    EXPECT_EQ(first->segmented_texts(), 300u);

    // The next state: forgotten atoms, changed texts, new atoms, another order.
    uint64_t written = 0;
    std::shuffle(atoms.begin(), atoms.end(), rng);
    atoms.resize(atoms.size() - 30);
    for (size_t i = 0; i < 20; ++i) {
      std::string changed = atoms[i].second + " garden";
      atoms[i].second = changed;
      ++written;
    }
    for (int64_t id = 301; id <= 325; ++id, ++written) atoms.emplace_back(id, random_text(rng));
    std::shuffle(atoms.begin(), atoms.end(), rng);
    std::weak_ptr<PlainTermCounts> dropped = first;
    auto second = std::make_shared<PlainTermCounts>(AtomTableState{9, 2}, 2, std::move(first));
    expect_oracle_scores(*second, atoms, query_terms(std::string("garden stone naïve")));
    EXPECT_EQ(second->segmented_texts(), written);
    EXPECT_TRUE(dropped.expired()) << "the previous state's counts outlived the scoring that took them over";

    // Later scorings of that state segment nothing, whatever the terms.
    for (const char* q : {"quartz", "cloud the x1", "absent"}) {
      std::vector<OpenedAtom> kept = pool_of(atoms);
      std::vector<OpenedAtom> fresh = pool_of(atoms);
      ASSERT_TRUE(second->score(kept, query_terms(std::string(q)), CancelFlag()));
      ASSERT_TRUE(keyword_scores(fresh, query_terms(std::string(q)), CancelFlag()));
      for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].keyword_score, fresh[i].keyword_score) << q;
    }
    EXPECT_EQ(second->segmented_texts(), written);
  }
}

// Scores narrow candidates of `atoms` by id through `counts`, the texts read
// from `atoms`; they must equal a fresh segmentation. Returns whether the
// scoring answered.
bool expect_oracle_scores_by_id(PlainTermCounts& counts, const std::vector<std::pair<int64_t, std::string>>& atoms,
                                const QueryTerms& terms, const std::function<void()>& while_reading = {}) {
  std::vector<NarrowCandidate> pool(atoms.size());
  for (size_t i = 0; i < atoms.size(); ++i) pool[i].id = atoms[i].first;
  const AtomTextReader read = [&](std::span<const int64_t> ids)
      -> Result<std::optional<std::vector<std::pair<int64_t, std::string>>>, MemoryError> {
    if (while_reading) while_reading();
    std::vector<std::pair<int64_t, std::string>> out;
    for (const int64_t id : ids) {
      auto at = std::find_if(atoms.begin(), atoms.end(), [&](const auto& a) { return a.first == id; });
      out.emplace_back(id, at->second);
    }
    return std::optional(std::move(out));
  };
  auto answered = counts.score_by_id(pool, terms, read, CancelFlag());
  EXPECT_TRUE(answered) << outcome(answered);
  if (!answered || !*answered) return false;
  std::vector<OpenedAtom> fresh = pool_of(atoms);
  EXPECT_TRUE(keyword_scores(fresh, terms, CancelFlag()));
  for (size_t i = 0; i < pool.size(); ++i) EXPECT_EQ(pool[i].keyword_score, fresh[i].keyword_score) << pool[i].id;
  return true;
}

// When the commits since the previous state only appended atoms, the next
// object takes every count over by id and segments only the new texts;
// read by id or met with their texts, the scores are a fresh segmentation's.
TEST(PlainTermCountsTakeover, AfterAppendsOnlyTheNewTextsAreSegmented) {
  std::mt19937 rng(11);
  std::vector<std::pair<int64_t, std::string>> atoms;
  for (int64_t id = 1; id <= 200; ++id) atoms.emplace_back(id, random_text(rng));
  auto first = std::make_shared<PlainTermCounts>(AtomTableState{7, 1}, 1);
  ASSERT_TRUE(expect_oracle_scores_by_id(*first, atoms, query_terms(std::string("river ember"))));
  EXPECT_EQ(first->segmented_texts(), 200u);
  std::weak_ptr<PlainTermCounts> dropped = first;

  for (int64_t id = 201; id <= 203; ++id) atoms.emplace_back(id, random_text(rng));
  std::shuffle(atoms.begin(), atoms.end(), rng);
  auto second = std::make_shared<PlainTermCounts>(AtomTableState{9, 2}, 2, std::move(first), true);
  ASSERT_TRUE(expect_oracle_scores_by_id(*second, atoms, query_terms(std::string("garden stone naïve"))));
  EXPECT_EQ(second->segmented_texts(), 3u);
  EXPECT_TRUE(dropped.expired());

  // The same through the road that meets the texts, which keeps them
  // beside their counts.
  auto third = std::make_shared<PlainTermCounts>(AtomTableState{11, 3}, 3, std::move(second), true);
  expect_oracle_scores(*third, atoms, query_terms(std::string("cloud the x1")));
  for (int64_t id = 204; id <= 205; ++id) atoms.emplace_back(id, random_text(rng));
  PlainTermCounts fourth(AtomTableState{13, 4}, 4, std::move(third), true);
  expect_oracle_scores(fourth, atoms, query_terms(std::string("lantern")));
  EXPECT_EQ(fourth.segmented_texts(), 2u);
}

// A scoring by id of an object whose counts a later state's object takes
// while its texts are read does not answer from the slices it copied; the
// object, left empty, answers later scorings by counting afresh.
TEST(PlainTermCountsTakeover, AScoringWhoseCountsAreTakenMeanwhileDoesNotAnswer) {
  std::mt19937 rng(12);
  std::vector<std::pair<int64_t, std::string>> atoms;
  for (int64_t id = 1; id <= 60; ++id) atoms.emplace_back(id, random_text(rng));
  auto first = std::make_shared<PlainTermCounts>(AtomTableState{7, 1}, 1);
  ASSERT_TRUE(expect_oracle_scores_by_id(*first, atoms, query_terms(std::string("stone"))));
  atoms.emplace_back(61, random_text(rng));
  auto second = std::make_shared<PlainTermCounts>(AtomTableState{9, 2}, 2, first, true);
  EXPECT_FALSE(expect_oracle_scores_by_id(*first, atoms, query_terms(std::string("stone quartz")), [&] {
    ASSERT_TRUE(expect_oracle_scores_by_id(*second, atoms, query_terms(std::string("orbit"))));
  }));
  EXPECT_EQ(second->segmented_texts(), 1u);
  ASSERT_TRUE(expect_oracle_scores_by_id(*first, atoms, query_terms(std::string("stone quartz"))));
  expect_oracle_scores(*first, atoms, query_terms(std::string("ember the")));
}

// A first scoring that is cancelled still lets the previous object go.
TEST(PlainTermCountsTakeover, ACancelledFirstScoringLetsThePreviousGo) {
  std::mt19937 rng(5);
  std::vector<std::pair<int64_t, std::string>> atoms;
  for (int64_t id = 1; id <= 40; ++id) atoms.emplace_back(id, random_text(rng));
  auto first = std::make_shared<PlainTermCounts>(AtomTableState{7, 1}, 1);
  expect_oracle_scores(*first, atoms, query_terms(std::string("stone")));
  std::weak_ptr<PlainTermCounts> dropped = first;
  PlainTermCounts second(AtomTableState{8, 2}, 2, std::move(first));
  const CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  std::vector<OpenedAtom> pool = pool_of(atoms);
  EXPECT_FALSE(second.score(pool, query_terms(std::string("stone")), cancel));
  EXPECT_TRUE(dropped.expired());
}

}  // namespace
}  // namespace dz::mem::testing
