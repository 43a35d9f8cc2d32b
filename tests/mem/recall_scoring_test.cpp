// The scoring pieces of recall on their own: the mock reranker, BM25 over a
// pool, fusion of the four terms, ranks and the hit orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "mem/embed/mock_embedder.hpp"
#include "mem/embed/reranker.hpp"
#include "mem/recall/fusion.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/rerank_fuse.hpp"
#include "mem/recall/plain_term_counts.hpp"
#include "mem/recall/term_count_cache.hpp"

namespace dz::mem {
namespace {

constexpr int64_t kDay = 86400LL * 1000000;

OpenedAtom candidate(int64_t id, std::string text, std::optional<float> distance = std::nullopt,
                     float importance = 0, int64_t created_at = 0, float keyword = 0) {
  OpenedAtom c;
  c.id = id;
  c.text = std::move(text);
  c.distance = distance;
  c.score = importance;
  c.created_at = created_at;
  c.keyword_score = keyword;
  return c;
}

std::vector<float> bm25(std::vector<std::string> texts, std::optional<std::string_view> query) {
  std::vector<OpenedAtom> pool;
  for (size_t i = 0; i < texts.size(); ++i) pool.push_back(candidate(static_cast<int64_t>(i), texts[i]));
  QueryTerms terms = query_terms(query);
  EXPECT_TRUE(keyword_scores(pool, terms, CancelFlag()));
  std::vector<float> out;
  for (const auto& c : pool) out.push_back(c.keyword_score);
  return out;
}

TEST(MockRerankerTest, CountsPassageTokensFoundInTheQuery) {
  MockReranker r;
  const std::string_view passages[] = {"apple apple pie", "Apple pie", ""};
  EXPECT_EQ(*r.rerank("red apple", passages), (std::vector<float>{2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(*r.rerank("", passages), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  const std::string_view spaced[] = {"red\u00a0apple\tpie", "red\u200bapple"};
  EXPECT_EQ(*r.rerank("red apple", spaced), (std::vector<float>{2.0f, 0.0f}));
  EXPECT_EQ(r.model_id(), "mock-reranker");
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  EXPECT_EQ(r.rerank_with_cancel("q", {}, tripped).error(), EmbedError::interrupted());
  EXPECT_EQ(r.rerank_with_cancel("q", passages, tripped).error(), EmbedError::interrupted());
  EXPECT_TRUE(r.rerank("q", {})->empty());
}

TEST(MockEmbedderTest, WhiteSpaceSplitsLikeTheReranker) {
  MockEmbedder e4(4, EmbeddingMetric::Cosine);
  const std::string_view aba[] = {"a b a"};
  EXPECT_EQ(e4.embed(aba)->front(), (std::vector<float>{2.0f, 1.0f, 0.0f, 0.0f}));
  MockEmbedder e8(8, EmbeddingMetric::Cosine);
  const std::string_view texts[] = {"cat cat.", "cat\u00a0cat.", "cat\u3000cat.", "cat\tcat.", "cat\u200bcat."};
  auto v = e8.embed(texts);
  std::vector<float> expected(8, 0.0f);
  expected[7] = 1.0f;
  expected[3] = 1.0f;
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*v)[i], expected) << i;
  EXPECT_NE((*v)[4], expected);  // a zero-width space joins the two
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  EXPECT_FALSE(e8.embed_with_cancel({}, tripped));
}

TEST(Bm25Test, WorkedExampleAndEdgeCases) {
  auto scores = bm25({"red apple", "green apple pie"}, "apple pie");
  EXPECT_EQ(scores[0], 0.19856808f);
  EXPECT_EQ(scores[1], 0.8092568f);
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string_view> query;
    std::vector<float> expected;
  } cases[] = {
      {"no query text", {"apple"}, std::nullopt, {0.0f}},
      {"punctuation-only query", {"apple"}, "?! ...", {0.0f}},
      {"empty candidate still counts", {"", "apple"}, "apple", {0.0f, bm25({"", "apple"}, "apple")[1]}},
      {"all empty", {"", ""}, "apple", {0.0f, 0.0f}},
      {"no stemming", {"apple"}, "apples", {0.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(bm25(c.texts, c.query), c.expected) << c.name;
  // Case-folded repeats are one term; a text holding it twice with
  // punctuation has tf 2 and dl 2.
  EXPECT_EQ(bm25({"Apple, apple!", "pear"}, "APPLE apple Apple"), bm25({"apple apple", "pear"}, "apple"));
  // A term in every candidate still scores above zero.
  for (float s : bm25({"apple", "apple", "apple"}, "apple")) EXPECT_GT(s, 0.0f);
  // A final capital sigma lowers to the final form and matches only it.
  QueryTerms sigma = query_terms("ΟΔΟΣ");
  ASSERT_EQ(sigma.terms().size(), 1u);
  EXPECT_EQ(sigma.terms()[0], "οδος");
  EXPECT_GT(bm25({"οδος"}, "ΟΔΟΣ")[0], 0.0f);
  EXPECT_EQ(bm25({"οδοσ"}, "ΟΔΟΣ")[0], 0.0f);
  // UAX #29 keeps a contraction whole.
  EXPECT_EQ(query_terms("Don't stop").terms(), (std::vector<std::string>{"don't", "stop"}));
}

TEST(Bm25Test, CancellationStopsWithinALongText) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "word ";
  std::vector<OpenedAtom> pool;
  pool.push_back(candidate(1, text));
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  QueryTerms terms = query_terms("word");
  auto r = keyword_scores(pool, terms, tripped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(pool[0].keyword_score, 0.0f);
}

// Counts kept in a cache score like the texts they were made of: seeded
// pools of texts over a small mixed-script vocabulary with punctuation,
// cached in shuffled order next to texts the cache never saw, against
// keyword_scores of the texts, bit for bit.
TEST(Bm25Test, CachedCountsScoreLikeTheirTexts) {
  const char* const words[] = {"apple", "Apple", "APPLES", "pie",   "don't", "Don't", "straße", "STRASSE", "ΟΔΟΣ",
                               "οδος",  "3.14",  "x86",    "naïve", "日本",  "e-mail", "--",    "!",       "a.b",
                               "café",  "Café",  "ⅷ",      "_",     "１２", "o'clock"};
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 40; ++round) {
    auto text = [&] {
      std::string t;
      const size_t n = rng() % 12;
      for (size_t i = 0; i < n; ++i) {
        t += words[rng() % std::size(words)];
        t += (rng() % 5 == 0) ? ", " : " ";
      }
      return t;
    };
    std::vector<std::string> texts(1 + rng() % 60);
    for (auto& t : texts) t = text();
    const std::string query = text();
    SCOPED_TRACE("round " + std::to_string(round) + ", query '" + query + "'");
    const std::vector<float> expected = bm25(texts, query);

    TermCountCache cache;
    std::vector<std::optional<CachedTextTerms>> cached(texts.size());
    std::vector<size_t> order(texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      if (rng() % 4 != 0) cached[i] = cache.add(texts[i]);
    }
    QueryTerms terms = query_terms(query);
    const auto numbers = cache.numbers_of(terms);
    PoolTermCounts pool;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (cached[i]) {
        cache.count(*cached[i], numbers, pool);
      } else {
        ASSERT_TRUE(pool.count_text(texts[i], terms, CancelFlag()));
      }
    }
    if (terms.empty()) continue;
    auto got = bm25_scores(pool, terms.size(), CancelFlag());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i]), std::bit_cast<uint32_t>(expected[i])) << i << ": " << texts[i];
  }
}

// A plaintext region's kept counts score every pool as its texts do, bit
// for bit: seeded rounds of pools drawn from a set of atoms whose texts are
// sometimes rewritten under the same id (as a direct update would), so
// kept counts of an old text must never be used for the new one. A text
// whose counting was cancelled leaves nothing behind.
TEST(Bm25Test, KeptPlaintextCountsFollowTheirTexts) {
  const char* const words[] = {"apple", "Apple", "pie", "don't", "straße", "STRASSE", "ΟΔΟΣ", "οδος",
                               "3.14",  "x86",   "日本", "café",  "Café",   "o'clock", "--",   "!"};
  std::mt19937_64 rng(977);
  auto text = [&] {
    std::string t;
    const size_t n = rng() % 10;
    for (size_t i = 0; i < n; ++i) {
      t += words[rng() % std::size(words)];
      t += (rng() % 4 == 0) ? ", " : " ";
    }
    return t;
  };
  std::vector<std::string> atoms(80);
  for (auto& t : atoms) t = text();
  PlainTermCounts kept(AtomTableState{}, 0);
  for (int round = 0; round < 60; ++round) {
    for (int edits = rng() % 4; edits > 0; --edits) atoms[rng() % atoms.size()] = text();
    std::vector<size_t> ids(atoms.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(1 + rng() % ids.size());
    std::vector<std::string> texts;
    std::vector<OpenedAtom> pool;
    for (size_t id : ids) {
      texts.push_back(atoms[id]);
      pool.push_back(candidate(static_cast<int64_t>(id), atoms[id]));
    }
    const std::string query = text();
    SCOPED_TRACE("round " + std::to_string(round) + ", query '" + query + "'");
    const std::vector<float> expected = bm25(texts, query);
    QueryTerms terms = query_terms(query);
    if (terms.empty()) continue;
    ASSERT_TRUE(kept.score(pool, terms, CancelFlag()));
    for (size_t i = 0; i < pool.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(pool[i].keyword_score), std::bit_cast<uint32_t>(expected[i])) << texts[i];
  }

  TermCountCache cache;
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  EXPECT_FALSE(cache.add("apple pie apple", tripped));
  const CachedTextTerms pie = cache.add("pie");
  EXPECT_EQ(pie.first, 0u);
  EXPECT_EQ(pie.distinct, 1u);
}

TEST(FusionTest, TermsOfTheFusedScore) {
  const int64_t anchor = 1'700'000'000'000'000;
  std::vector<OpenedAtom> one;
  one.push_back(candidate(1, "", 0.3f, 0.9f, anchor - 30 * kDay, 2.0f));
  EXPECT_EQ(fuse_linear(one, {1, 1, 1, 1}, anchor), (std::vector<float>{1.5f}));

  struct Case {
    const char* name;
    std::vector<std::tuple<std::optional<float>, float, int64_t, float>> pool;  // distance, importance, age, keyword
    RecallWeights weights;
    std::vector<float> expected;
  } cases[] = {
      {"distances normalise to 1 and 0", {{0.2f, 0.5f, 0, 0}, {0.6f, 0.5f, 0, 0}}, {1, 0, 0, 0}, {1.0f, 0.0f}},
      {"no distance: no semantic term", {{std::nullopt, 0, 0, 0}, {std::nullopt, 1, 0, 0}}, {1, 0, 0, 0}, {0, 0}},
      {"all keyword scores zero", {{0.1f, 0, 0, 0}, {0.1f, 0, 0, 0}}, {0, 1, 0, 0}, {0, 0}},
      {"importance overflow falls back to f64", {{0.1f, 3e38f, 0, 0}, {0.1f, -3e38f, 0, 0}}, {0, 0, 0, 1}, {1, 0}},
      {"created after the anchor", {{0.1f, 0, -kDay, 0}}, {0, 0, 1, 0}, {1.0f}},
      {"null creation time against today", {{0.1f, 0, anchor, 0}}, {0, 0, 1, 0}, {0.0f}},
      {"negative weight pushes down", {{0.1f, 0, 0, 1}, {0.1f, 0, 0, 0}}, {0, -1, 0, 0}, {-1, 0}},
  };
  for (const auto& c : cases) {
    std::vector<OpenedAtom> pool;
    int64_t id = 0;
    for (auto [d, imp, age, kw] : c.pool) pool.push_back(candidate(++id, "", d, imp, anchor - age, kw));
    EXPECT_EQ(fuse_linear(pool, c.weights, anchor), c.expected) << c.name;
  }
  const std::vector<OpenedAtom> none;
  EXPECT_TRUE(fuse_linear(none, {}, anchor).empty());
}

// The fused score as the C library's fminf/fmaxf take the pool's ranges,
// the oracle for signed zeros, ties and extremes.
std::vector<float> fused_with_library_min_max(std::span<const OpenedAtom> pool, const RecallWeights& w,
                                              int64_t anchor) {
  bool any = false;
  float dmin = 0, dmax = 0, imin = 3.4028235e38f, imax = -3.4028235e38f, kmax = 0;
  for (const OpenedAtom& c : pool) {
    if (c.distance) {
      dmin = any ? std::fmin(dmin, *c.distance) : *c.distance;
      dmax = any ? std::fmax(dmax, *c.distance) : *c.distance;
      any = true;
    }
    imin = std::fmin(imin, c.score);
    imax = std::fmax(imax, c.score);
    kmax = std::fmax(kmax, c.keyword_score);
  }
  const float drange = std::fmax(dmax - dmin, 1.1920929e-7f), irange = std::fmax(imax - imin, 1.1920929e-7f);
  std::vector<float> out;
  for (const OpenedAtom& c : pool) {
    const float semantic =
        !c.distance ? 0.0f
        : std::isinf(drange)
            ? static_cast<float>((double(dmax) - double(*c.distance)) / (double(dmax) - double(dmin)))
            : (dmax - *c.distance) / drange;
    const float keyword = kmax > 0.0f ? c.keyword_score / kmax : 0.0f;
    const float importance = std::isinf(irange)
                                 ? static_cast<float>((double(c.score) - double(imin)) / (double(imax) - double(imin)))
                                 : (c.score - imin) / irange;
    const float age = static_cast<float>(std::max<int64_t>(anchor - c.created_at, 0));
    const float recency = std::exp(((age / 1000000.0f) / 86400.0f) * -0.6931472f / 30.0f);
    out.push_back(((keyword * w.keyword + semantic * w.semantic) + recency * w.recency) + importance * w.importance);
  }
  return out;
}

TEST(FusionTest, SignedZerosAndExtremesFuseAsTheLibraryMinMax) {
  std::mt19937_64 rng(59);
  // Mostly zeros of both signs, where which operand a minimum returns shows.
  const float values[] = {0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.5f, -1e-45f, 3e38f, -3e38f};
  const float weights[] = {0.0f, -0.0f, 1.0f, -1.0f};
  auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
  for (int round = 0; round < 20000; ++round) {
    std::vector<OpenedAtom> pool;
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      std::optional<float> distance;
      if (rng() % 4 != 0) distance = pick(values);
      const int64_t created_at = static_cast<int64_t>(rng() % 3) * kDay;
      const float importance = pick(values);
      pool.push_back(candidate(static_cast<int64_t>(i), "", distance, importance, created_at, std::fabs(pick(values))));
    }
    const RecallWeights w{pick(weights), pick(weights), pick(weights), pick(weights)};
    const std::vector<float> got = fuse_linear(pool, w, kDay), want = fused_with_library_min_max(pool, w, kDay);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
          << "round " << round << " item " << i;
    }
  }
}

TEST(FusionTest, RanksAndHitOrders) {
  EXPECT_EQ(argsort_scores(std::vector<float>{0.5f, 0.9f, 0.5f}), (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(argsort_scores(std::vector<float>{NAN, 1.0f}), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(argsort_scores(std::vector<float>{1.0f, NAN, NAN, -0.0f, 0.0f}), (std::vector<uint64_t>{2, 0, 1, 3, 4}));

  auto hit = [](int64_t id, std::optional<float> relevance, std::optional<float> distance) {
    AtomHit h;
    h.id = id;
    h.relevance = relevance;
    h.distance = distance;
    return h;
  };
  auto order = [](std::vector<AtomHit> hits) {
    std::vector<int64_t> out;
    for (auto& h : hits) out.push_back(h.id);
    return out;
  };
  std::vector<AtomHit> hits{hit(5, 1.0f, std::nullopt), hit(7, 1.0f, 0.2f), hit(3, std::nullopt, 0.1f),
                            hit(9, 2.0f, std::nullopt), hit(1, 1.0f, 0.5f)};
  auto reranked = hits;
  sort_reranked_hits(reranked);
  EXPECT_EQ(order(reranked), (std::vector<int64_t>{9, 1, 5, 7, 3}));

  // The fused ranking: relevance is the keyword term alone (every distance
  // equal, so the semantic term is 0), ties go to a hit with a distance
  // when the semantic weight is positive, then to the smaller id; only the
  // best n become hits.
  auto ranked = [&](float semantic, uint64_t n) {
    std::vector<OpenedAtom> pool;
    pool.push_back(candidate(5, "", std::nullopt, 0, 0, 1.0f));
    pool.push_back(candidate(7, "", 0.2f, 0, 0, 1.0f));
    pool.push_back(candidate(9, "", std::nullopt, 0, 0, 2.0f));
    pool.push_back(candidate(1, "", 0.2f, 0, 0, 1.0f));
    return order(rank_fused_candidates(std::move(pool), {semantic, 1.0f, 0.0f, 0.0f}, 0, n).release());
  };
  EXPECT_EQ(ranked(0.45f, 10), (std::vector<int64_t>{9, 1, 7, 5}));
  EXPECT_EQ(ranked(0.0f, 10), (std::vector<int64_t>{9, 1, 5, 7}));
  EXPECT_EQ(ranked(0.45f, 2), (std::vector<int64_t>{9, 1}));
  // Many ties: every prefix the selection keeps is the head of the full
  // order.
  std::vector<int64_t> full;
  for (uint64_t n : {uint64_t{40}, uint64_t{7}, uint64_t{1}}) {
    std::vector<OpenedAtom> pool;
    for (int i = 40; i > 0; --i)
      pool.push_back(candidate(i, "", i % 2 ? std::optional<float>(0.1f) : std::nullopt, 0, 0, float(i % 3)));
    std::vector<AtomHit> got = rank_fused_candidates(std::move(pool), {1.0f, 1.0f, 0.0f, 0.0f}, 0, n).release();
    ASSERT_EQ(got.size(), n);
    for (size_t i = 1; i < got.size(); ++i) {
      const auto& a = got[i - 1];
      const auto& b = got[i];
      ASSERT_TRUE(*a.relevance > *b.relevance ||
                  (*a.relevance == *b.relevance && (a.distance.has_value() > b.distance.has_value() ||
                                                    (a.distance.has_value() == b.distance.has_value() && a.id < b.id))));
    }
    if (full.empty()) full = order(got);
    EXPECT_EQ(order(got), std::vector<int64_t>(full.begin(), full.begin() + n));
  }
}

// Pools of thousands of candidates against the oracle: every fused score as
// fuse_linear gives it, and the best n the head of the full stable order
// (relevance descending, a distance first when the semantic weight is
// positive, then id ascending). Few distinct signals make many ties; ids
// come in no order; some candidates have no distance.
TEST(FusionTest, LargePoolsRankAsTheFullStableOrder) {
  const int64_t anchor = 1'700'000'000'000'000;
  std::mt19937_64 rng(20261218);
  const RecallWeights weight_sets[] = {{1, 1, 1, 1}, {0, 1, 0.5f, 0}, {1, 0, 0, 0}, {0.5f, -1, 0.25f, 2}};
  for (size_t size : {size_t{1500}, size_t{4096}, size_t{5000}}) {
    std::vector<NarrowCandidate> pool(size);
    std::vector<OpenedAtom> opened(size);
    std::vector<int64_t> ids(size);
    for (size_t i = 0; i < size; ++i) ids[i] = static_cast<int64_t>(i * 7 + 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < size; ++i) {
      NarrowCandidate& c = pool[i];
      c.id = ids[i];
      c.distance = rng() % 9 == 0 ? std::nullopt : std::optional<float>(0.1f * static_cast<float>(rng() % 4));
      c.score = 0.25f * static_cast<float>(rng() % 3);
      c.created_at = anchor - static_cast<int64_t>(rng() % 3) * kDay;
      c.keyword_score = static_cast<float>(rng() % 3);
      opened[i] = candidate(c.id, "", c.distance, c.score, c.created_at, c.keyword_score);
    }
    for (const RecallWeights& w : weight_sets) {
      const std::vector<float> want_fused = fuse_linear(opened, w, anchor);
      std::vector<size_t> want(size);
      std::iota(want.begin(), want.end(), size_t{0});
      std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
        if (int c = compare_scores(want_fused[a], want_fused[b]); c != 0) return c > 0;
        const bool da = pool[a].distance.has_value(), db = pool[b].distance.has_value();
        if (w.semantic > 0.0f && da != db) return da;
        return pool[a].id < pool[b].id;
      });
      for (uint64_t n : {uint64_t{1}, uint64_t{10}, uint64_t{1023}, uint64_t{1024}, uint64_t{size + 1}}) {
        const FusedOrder got = best_fused_candidates(pool, w, anchor, n);
        SCOPED_TRACE(::testing::Message() << "size " << size << " n " << n << " weights " << w.semantic << ","
                                          << w.keyword << "," << w.recency << "," << w.importance);
        ASSERT_EQ(got.fused.size(), size);
        for (size_t i = 0; i < size; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(got.fused[i]), std::bit_cast<uint32_t>(want_fused[i])) << i;
        }
        const size_t keep = std::min<size_t>(n, size);
        EXPECT_EQ(got.best, std::vector<size_t>(want.begin(), want.begin() + keep));
      }
    }
  }
}

class FixedReranker final : public Reranker {
 public:
  explicit FixedReranker(std::vector<float> scores) : scores_(std::move(scores)) {}
  std::string_view model_id() const override { return "fixed"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view, std::span<const std::string_view> p,
                                                           const CancelFlag&) const override {
    seen = p.size();
    return std::vector<float>(scores_.begin(), scores_.begin() + static_cast<long>(std::min(p.size(), scores_.size())));
  }
  mutable size_t seen = 0;

 private:
  std::vector<float> scores_;
};

TEST(RerankFuseTest, ReciprocalRanksAndReplacement) {
  // Fused ranks 0, 1 (by distance) against reranker ranks 1, 0: a tie,
  // broken by the smaller id.
  std::vector<OpenedAtom> pool;
  pool.push_back(candidate(8, "x", 0.1f));
  pool.push_back(candidate(4, "y", 0.9f));
  FixedReranker flipped({0.0f, 1.0f});
  auto hits = rerank_fuse(std::move(pool), flipped, "q", {1, 0, 0, 0}, 0, RerankStrategy::rrf(20), 10, CancelFlag());
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(hits->hits()[0].id, 4);
  EXPECT_EQ(*hits->hits()[0].relevance, 1.0f / 20.0f + 1.0f / 21.0f);
  EXPECT_EQ(*hits->hits()[1].relevance, *hits->hits()[0].relevance);

  // 257 candidates: the one with the lowest fused score (the later among
  // equals) never reaches the reranker; rank 255 in both gets 2/275.
  std::vector<OpenedAtom> big;
  for (int i = 0; i < 257; ++i) big.push_back(candidate(i + 1, "t", static_cast<float>(i)));
  std::vector<float> descending;
  for (int i = 0; i < 256; ++i) descending.push_back(static_cast<float>(256 - i));
  FixedReranker agreeing(descending);
  auto all = rerank_fuse(std::move(big), agreeing, "q", {1, 0, 0, 0}, 0, RerankStrategy::rrf(20), 1000, CancelFlag());
  ASSERT_TRUE(all);
  EXPECT_EQ(agreeing.seen, 256u);
  ASSERT_EQ(all->size(), 256u);
  EXPECT_EQ(*all->hits()[0].relevance, 0.1f);
  EXPECT_EQ(*all->hits()[255].relevance, 1.0f / (20.0f + 255.0f) + 1.0f / (20.0f + 255.0f));
  EXPECT_EQ(all->hits()[255].id, 256);
  for (const auto& h : all->hits()) EXPECT_NE(h.id, 257);

  std::vector<OpenedAtom> three;
  for (int i = 0; i < 3; ++i) three.push_back(candidate(i + 1, "t", 0.5f));
  FixedReranker replace({0.5f, 3.0f, 3.0f});
  auto kept = rerank_fuse(std::move(three), replace, "q", {}, 0, RerankStrategy::replace(), 2, CancelFlag());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->hits()[0].id, 2);
  EXPECT_EQ(kept->hits()[1].id, 3);
  EXPECT_EQ(*kept->hits()[0].relevance, 3.0f);

  EXPECT_TRUE(rerank_fuse({}, replace, "q", {}, 0, RerankStrategy::replace(), 2, CancelFlag())->size() == 0);
}

TEST(RerankFuseTest, RrfConstantChecks) {
  EXPECT_TRUE(check_rrf_constant(20.0f));
  EXPECT_TRUE(check_rrf_constant(std::numeric_limits<float>::min()));
  EXPECT_EQ(check_rrf_constant(1e-40f).error().display(),
            "reranker RRF constant exceeds the finite score range for 2 contributing rankings");
  EXPECT_EQ(check_rrf_constant(0.0f).error().display(), "reranker RRF constant must be finite and greater than zero");
}

TEST(RecallQueryTest, ContextsAndOptionsMergeFieldByField) {
  RecallQuery standard = RecallQuery::standard("apple", 7);
  EXPECT_EQ(standard.weights, (RecallWeights{0.45f, 0.2f, 0.2f, 0.15f}));
  standard.include_superseded = true;
  RecallQuery merged = RecallQuery(standard).apply_context(RecallContext::narrative_default());
  EXPECT_EQ(merged.kinds, (std::vector<std::string>{"evidence", "fact", "reflection"}));
  EXPECT_EQ(merged.weights.recency, 0.0f);
  EXPECT_EQ(merged.k, 7u);
  EXPECT_EQ(merged.text, "apple");
  EXPECT_TRUE(merged.include_superseded);
  EXPECT_FALSE(merged.graph_expand);

  // An empty context list keeps the request's kinds; present fields win.
  RecallContext context;
  context.as_of_micros = 5;
  context.graph_expand = GraphExpansion{{EdgeKind::Causes}, 2, 10000};
  context.payload_filter = json::JsonValue::null();
  RecallQuery with_kinds = RecallQuery::standard(std::nullopt, 1).with_kinds({"x"});
  RecallQuery ctx = std::move(with_kinds).apply_context(context);
  EXPECT_EQ(ctx.kinds, (std::vector<std::string>{"x"}));
  EXPECT_EQ(ctx.as_of_micros, 5);
  EXPECT_EQ(ctx.graph_expand->depth, 2u);
  EXPECT_TRUE(ctx.payload_filter.has_value());
  EXPECT_FALSE(std::move(ctx).with_payload_filter(std::nullopt).payload_filter.has_value());

  // Options replace only what they carry; an expansion always gets the
  // default atom cap.
  RecallQuery q = RecallQuery::standard("t", 3);
  RecallOptions options;
  options.graph_expand = GraphExpansion{{}, 1, 5};
  options.as_of_micros = 9;
  std::move(options).apply_to(q);
  EXPECT_EQ(q.graph_expand->max_atoms, kDefaultGraphExpansionAtoms);
  EXPECT_EQ(q.as_of_micros, 9);
  EXPECT_EQ(q.weights, RecallWeights{});
  EXPECT_FALSE(q.include_superseded);
}

}  // namespace
}  // namespace dz::mem
