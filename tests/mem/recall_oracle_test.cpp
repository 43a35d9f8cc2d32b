// Recall against a plain re-implementation of its ranking: random atoms
// (kinds, payloads, importances, creation and expiry times, supersedes
// edges, texts over a small vocabulary) in an l2 and a cosine region with
// small-integer coordinates, so that distances are exact (a cosine zero
// vector has none and is no candidate); random requests (weights of
// every sign, kinds, payload filter, anchor, include_superseded, k, and no
// reranker, Rrf or Replace with the mock). Ids, order and relevance must
// agree to the bit. The oracle below is written from the ranking rules
// alone, in f32 with the same libm calls, sharing no code with recall.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "mem/embed/reranker.hpp"
#include "recall_fixture.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 1'750'000'000'000'000;
constexpr int64_t kDay = 86400LL * 1000000;
constexpr int kDim = 4;

struct ModelAtom {
  int64_t id = 0;
  std::string kind;
  int tag = 0;
  std::string text;
  std::vector<float> embedding;
  float importance = 0;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
};

struct Request {
  std::string text;
  std::vector<float> embedding;
  uint64_t k = 0;
  std::vector<std::string> kinds;
  std::optional<int> tag;
  RecallWeights weights;
  std::optional<int64_t> as_of;
  bool include_superseded = false;
  int reranker = 0;  // 0 none, 1 Rrf, 2 Replace
  float rrf_k = 60;
};

struct Expected {
  int64_t id;
  float relevance;
};

// ---- the oracle ----

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> blank_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct Cand {
  const ModelAtom* atom;
  float distance;
  float keyword = 0;
};

std::vector<float> oracle_fuse(const std::vector<Cand>& pool, const RecallWeights& w, int64_t anchor) {
  float dmin = pool[0].distance, dmax = pool[0].distance;
  float imin = 3.4028235e38f, imax = -3.4028235e38f, kmax = 0.0f;
  for (const Cand& c : pool) {
    dmin = std::min(dmin, c.distance);
    dmax = std::max(dmax, c.distance);
    imin = std::min(imin, c.atom->importance);
    imax = std::max(imax, c.atom->importance);
    kmax = std::max(kmax, c.keyword);
  }
  const float eps = 1.1920929e-7f;
  const float drange = std::max(dmax - dmin, eps);
  const float irange = std::max(imax - imin, eps);
  std::vector<float> out;
  for (const Cand& c : pool) {
    const float sem = std::isinf(drange) ? float((double(dmax) - double(c.distance)) / (double(dmax) - double(dmin)))
                                         : (dmax - c.distance) / drange;
    const float kw = kmax > 0.0f ? c.keyword / kmax : 0.0f;
    const float imp = std::isinf(irange)
                          ? float((double(c.atom->importance) - double(imin)) / (double(imax) - double(imin)))
                          : (c.atom->importance - imin) / irange;
    int64_t age = anchor - c.atom->created_at;  // no overflow with these times
    if (age < 0) age = 0;
    const float rec = expf(((float(age) / 1000000.0f) / 86400.0f) * -0.6931472f / 30.0f);
    out.push_back(((kw * w.keyword + sem * w.semantic) + rec * w.recency) + imp * w.importance);
  }
  return out;
}

// Ranks by score descending, ties to the lower index.
std::vector<uint64_t> oracle_ranks(const std::vector<float>& s) {
  std::vector<size_t> idx(s.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
  std::vector<uint64_t> rank(s.size());
  for (size_t p = 0; p < idx.size(); ++p) rank[idx[p]] = p;
  return rank;
}

// The SQL distance of the metric, in f64 then rounded to f32; none for a
// cosine with a zero vector (no candidate at all).
std::optional<float> distance(const std::vector<float>& a, const std::vector<float>& q, EmbeddingMetric metric) {
  double s0 = 0, s1 = 0, s2 = 0;
  for (int i = 0; i < kDim; ++i) {
    const double x = a[i], y = q[i];
    if (metric == EmbeddingMetric::L2) {
      s0 += (x - y) * (x - y);
    } else {
      s0 += x * y;
      s1 += x * x;
      s2 += y * y;
    }
  }
  if (metric == EmbeddingMetric::L2) return float(std::sqrt(s0));
  const double denom = std::sqrt(s1) * std::sqrt(s2);
  if (denom == 0.0) return std::nullopt;
  return float(1.0 - s0 / denom);
}

std::vector<Expected> oracle(const std::vector<ModelAtom>& atoms, const std::set<std::pair<int64_t, int64_t>>& supersedes,
                             const Request& rq, EmbeddingMetric metric) {
  std::map<int64_t, const ModelAtom*> by_id;
  for (const auto& a : atoms) by_id[a.id] = &a;
  auto live = [](const ModelAtom& a) { return !a.expires_at || *a.expires_at > kNow; };
  std::vector<Cand> pool;
  for (const auto& a : atoms) {
    if (!live(a)) continue;
    if (!rq.kinds.empty() && std::find(rq.kinds.begin(), rq.kinds.end(), a.kind) == rq.kinds.end()) continue;
    if (rq.tag && a.tag != *rq.tag) continue;
    if (!rq.include_superseded) {
      bool hidden = false;
      for (auto [src, dst] : supersedes) hidden = hidden || (dst == a.id && live(*by_id[src]));
      if (hidden) continue;
    }
    const std::optional<float> d = distance(a.embedding, rq.embedding, metric);
    if (d) pool.push_back({&a, *d});
  }
  std::sort(pool.begin(), pool.end(), [](const Cand& x, const Cand& y) {
    return x.distance != y.distance ? x.distance < y.distance : x.atom->id < y.atom->id;
  });
  if (pool.empty()) return {};

  // BM25 over the pool.
  std::vector<std::string> terms = words_of(rq.text);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (!terms.empty()) {
    const float n = float(pool.size());
    std::vector<std::map<std::string, int>> tf(pool.size());
    std::vector<float> dl(pool.size());
    float total = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      auto w = words_of(pool[i].atom->text);
      dl[i] = float(w.size());
      total += dl[i];
      for (auto& x : w) {
        if (std::binary_search(terms.begin(), terms.end(), x)) ++tf[i][x];
      }
    }
    float avgdl = std::max(total / n, 1.0f);
    std::map<std::string, float> idf;
    for (const auto& t : terms) {
      int df = 0;
      for (auto& m : tf) df += m.count(t) ? 1 : 0;
      idf[t] = logf((n - float(df) + 0.5f) / (float(df) + 0.5f) + 1.0f);
    }
    for (size_t i = 0; i < pool.size(); ++i) {
      float score = 0;
      for (const auto& [t, count] : tf[i]) {  // ascending term order
        const float f = float(count);
        score += (idf[t] * (f * 2.2f)) / ((((dl[i] * 0.75f) / avgdl + 0.25f) * 1.2f) + f);
      }
      pool[i].keyword = score;
    }
  }

  const int64_t anchor = rq.as_of ? *rq.as_of : kNow;
  std::vector<Expected> hits;
  if (rq.reranker == 0) {
    const auto fused = oracle_fuse(pool, rq.weights, anchor);
    for (size_t i = 0; i < pool.size(); ++i) hits.push_back({pool[i].atom->id, fused[i]});
    std::vector<std::pair<Expected, float>> keyed;
    std::stable_sort(hits.begin(), hits.end(), [&](const Expected& a, const Expected& b) {
      // Every pool atom has a distance, so only relevance and id decide.
      return a.relevance != b.relevance ? a.relevance > b.relevance : a.id < b.id;
    });
  } else {
    std::vector<float> fused;
    if (pool.size() > 256) {
      const auto all = oracle_fuse(pool, rq.weights, anchor);
      const auto rank = oracle_ranks(all);
      std::vector<Cand> kept;
      for (size_t i = 0; i < pool.size(); ++i) {
        if (rank[i] < 256) {
          kept.push_back(pool[i]);
          fused.push_back(all[i]);
        }
      }
      pool = std::move(kept);
    }
    std::set<std::string> query_tokens;
    for (auto& t : blank_tokens(rq.text)) query_tokens.insert(t);
    std::vector<float> scores;
    for (const Cand& c : pool) {
      int m = 0;
      for (auto& t : blank_tokens(c.atom->text)) m += query_tokens.count(t) ? 1 : 0;
      scores.push_back(float(m));
    }
    std::vector<float> finals = scores;
    if (rq.reranker == 1) {
      if (fused.empty()) fused = oracle_fuse(pool, rq.weights, anchor);
      const auto fr = oracle_ranks(fused);
      const auto rr = oracle_ranks(scores);
      for (size_t i = 0; i < pool.size(); ++i) {
        finals[i] = 1.0f / (rq.rrf_k + float(fr[i])) + 1.0f / (rq.rrf_k + float(rr[i]));
      }
    }
    for (size_t i = 0; i < pool.size(); ++i) hits.push_back({pool[i].atom->id, finals[i]});
    std::stable_sort(hits.begin(), hits.end(), [&](const Expected& a, const Expected& b) {
      return a.relevance != b.relevance ? a.relevance > b.relevance : a.id < b.id;
    });
  }
  if (hits.size() > rq.k) hits.resize(rq.k);
  return hits;
}

// ---- the test ----

const char* const kVocabulary[] = {"apple", "pear", "pie", "red", "green", "tart", "plum", "fig"};
const char* const kKinds[] = {"fact", "note", "event"};

class RecallOracleTest : public RecallTest, public ::testing::WithParamInterface<EmbeddingMetric> {
 protected:
  void SetUp() override {
    RecallTest::SetUp();
    if (IsSkipped()) return;
    set_clock_for_testing([] { return kNow; });
    ASSERT_EQ(exec("UPDATE memory_meta SET value = 3 WHERE key = 'next_region_id'"), "ok");
    auto created = engine_->create_region("o", std::make_shared<MockEmbedder>(kDim, GetParam()));
    ASSERT_TRUE(created) << created.error().display();
    region_id_ = *created;
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    RecallTest::TearDown();
  }

  std::string random_text(std::mt19937_64& rng, int max_words) {
    std::string out;
    const int n = 1 + static_cast<int>(rng() % max_words);
    for (int i = 0; i < n; ++i) {
      if (i) out += rng() % 6 == 0 ? ", " : " ";
      std::string w = kVocabulary[rng() % 8];
      if (rng() % 5 == 0) w[0] = static_cast<char>(std::toupper(w[0]));
      out += w;
    }
    return out;
  }

  int64_t region_id_ = 0;
};

TEST_P(RecallOracleTest, RandomRequestsMatchTheOracle) {
  const uint64_t seed = ::testing::UnitTest::GetInstance()->random_seed() * 7919u + 38 + uint64_t(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int n = 300 + static_cast<int>(rng() % 1200);
  std::vector<ModelAtom> atoms(n);
  std::vector<AtomInput> inputs;
  for (int i = 0; i < n; ++i) {
    ModelAtom& a = atoms[i];
    a.kind = kKinds[rng() % 3];
    a.tag = static_cast<int>(rng() % 3);
    a.text = random_text(rng, 6);
    for (int d = 0; d < kDim; ++d) a.embedding.push_back(static_cast<float>(static_cast<int>(rng() % 7) - 3));
    const float importances[] = {0.0f, 0.5f, 1.0f, -1.0f, static_cast<float>(rng() % 1000) / 250.0f - 2.0f};
    a.importance = importances[rng() % 5];
    a.created_at = kNow - static_cast<int64_t>(rng() % (120 * kDay));
    if (rng() % 5 == 0) a.expires_at = kNow + (static_cast<int64_t>(rng() % (4 * kDay)) - 2 * kDay);
    AtomInput in = atom(a.text, a.kind);
    in.embedding = a.embedding;
    in.importance = a.importance;
    in.created_at = a.created_at;
    in.expires_at = a.expires_at;
    in.payload = *json::json_from_str("{\"tag\": " + std::to_string(a.tag) + ", \"i\": " + std::to_string(i) + "}");
    inputs.push_back(std::move(in));
  }
  auto stored = remember_batch(*engine_, "o", inputs);
  ASSERT_TRUE(stored) << stored.error().display();
  for (int i = 0; i < n; ++i) atoms[i].id = (*stored)[i];
  std::set<std::pair<int64_t, int64_t>> supersedes;
  {
    auto conn = sql();
    ASSERT_EQ(exec("BEGIN", *conn), "ok");
    for (int e = 0; e < n / 4; ++e) {
      const int64_t src = atoms[rng() % n].id, dst = atoms[rng() % n].id;
      if (src == dst || !supersedes.insert({src, dst}).second) continue;
      const sql::Value p[] = {sql::Value::integer(src), sql::Value::integer(dst)};
      ASSERT_TRUE(conn->execute_params(
          "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ($1, $2, 'supersedes', 1.0)", p));
    }
    ASSERT_EQ(exec("COMMIT", *conn), "ok");
  }

  const float weight_choices[] = {0.0f, 1.0f, -1.0f, 0.45f, 0.2f, 0.15f, 2.5f, -0.3f};
  const uint64_t ks[] = {1, 3, 10, 50, 300, 5000};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Request rq;
    rq.text = random_text(rng, 3);
    for (int d = 0; d < kDim; ++d) rq.embedding.push_back(static_cast<float>(static_cast<int>(rng() % 7) - 3));
    rq.k = ks[rng() % 6];
    if (rng() % 3 == 0) rq.kinds = {kKinds[rng() % 3]};
    if (rng() % 4 == 0) rq.kinds = {kKinds[rng() % 3], kKinds[rng() % 3]};
    if (rng() % 3 == 0) rq.tag = static_cast<int>(rng() % 3);
    rq.weights = {weight_choices[rng() % 8], weight_choices[rng() % 8], weight_choices[rng() % 8],
                  weight_choices[rng() % 8]};
    if (rng() % 2) rq.as_of = kNow - static_cast<int64_t>(rng() % (60 * kDay)) + 5 * kDay;
    rq.include_superseded = rng() % 3 == 0;
    rq.reranker = static_cast<int>(rng() % 3);
    // Exactly equal cosine distances (parallel vectors) leave the pool's
    // order among them to the vector search, and reranking reads that
    // order: the cosine variant compares the fused ranking alone.
    if (GetParam() == EmbeddingMetric::Cosine) rq.reranker = 0;
    const float rrf_choices[] = {1.0f, 20.0f, 60.0f};
    rq.rrf_k = rrf_choices[rng() % 3];
    if (rq.reranker == 1) engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::rrf(rq.rrf_k));
    if (rq.reranker == 2) engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::replace());
    if (rq.reranker == 0) engine_->clear_reranker();

    RecallQuery q = RecallQuery::standard(rq.text, rq.k);
    q.embedding = rq.embedding;
    q.kinds = rq.kinds;
    if (rq.tag) q.payload_filter = *json::json_from_str("{\"tag\": " + std::to_string(*rq.tag) + "}");
    q.weights = rq.weights;
    q.as_of_micros = rq.as_of;
    q.include_superseded = rq.include_superseded;
    auto hits = recall(*engine_, "o", q);
    ASSERT_TRUE(hits) << hits.error().display();
    const std::vector<Expected> expected = oracle(atoms, supersedes, rq, GetParam());
    ASSERT_EQ(hits->size(), expected.size()) << "reranker " << rq.reranker;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ((*hits)[i].id, expected[i].id) << "position " << i << " reranker " << rq.reranker;
      ASSERT_EQ(std::bit_cast<uint32_t>(*(*hits)[i].relevance), std::bit_cast<uint32_t>(expected[i].relevance))
          << "position " << i << ": " << *(*hits)[i].relevance << " vs " << expected[i].relevance;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, RecallOracleTest, ::testing::Values(EmbeddingMetric::L2, EmbeddingMetric::Cosine),
                         [](const auto& info) { return std::string(metric_name(info.param)); });

}  // namespace
}  // namespace dz::mem::testing
