// Recall benchmark, one run: a clustered corpus (50 topics, per-topic Zipf
// vocabulary plus shared words, vectors = topic centroid + noise) recalled
// by our memory engine (embedding only, and text with its vector) against
// hnswlib's knn_query (the reference) and SQLite FTS5 bm25() fused with
// hnswlib by reciprocal ranks (constant 60). Each system runs in a child
// process; p50/p99 latency per query, peak RSS, and nDCG@10 against the
// topic labels (graded: same topic 1, and 2 when the atom also shares a
// query word). Run: recall_bench [--atoms N]... [--queries 1000]
// [--only ours|peers]; without --atoms it runs 10,000 then 100,000 atoms.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/recall/candidates.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/recall.hpp"

#ifdef DZ_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using namespace dz;
constexpr int kTopics = 50;
constexpr int kTopicWords = 40;
constexpr int kSharedWords = 30;
constexpr int kDim = 384;
constexpr int kK = 10;

struct Corpus {
  std::vector<std::vector<float>> vectors;  // unit length
  std::vector<std::string> texts;
  std::vector<int> topic;
  std::vector<std::vector<float>> query_vectors;
  std::vector<std::string> query_texts;
  std::vector<int> query_topic;
};

std::string topic_word(int t, int j) { return "t" + std::to_string(t) + "w" + std::to_string(j); }

void normalise(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const float inv = float(1.0 / std::sqrt(s));
  for (float& x : v) x *= inv;
}

Corpus make_corpus(int atoms, int queries) {
  std::mt19937_64 rng(2026);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centroids(kTopics, std::vector<float>(kDim));
  for (auto& c : centroids) {
    for (float& x : c) x = normal(rng);
    normalise(c);
  }
  std::vector<double> zipf(kTopicWords);
  for (int j = 0; j < kTopicWords; ++j) zipf[j] = 1.0 / (j + 1);
  std::discrete_distribution<int> word(zipf.begin(), zipf.end());
  auto vector_near = [&](int t, float spread) {
    std::vector<float> v(kDim);
    for (int i = 0; i < kDim; ++i) v[i] = centroids[t][i] + spread * normal(rng) / std::sqrt(float(kDim));
    normalise(v);
    return v;
  };
  Corpus c;
  for (int i = 0; i < atoms; ++i) {
    const int t = int(rng() % kTopics);
    c.topic.push_back(t);
    c.vectors.push_back(vector_near(t, 1.2f));
    std::string text;
    const int n = 8 + int(rng() % 8);
    for (int w = 0; w < n; ++w) {
      if (w) text += ' ';
      text += rng() % 4 == 0 ? "s" + std::to_string(rng() % kSharedWords) : topic_word(t, word(rng));
    }
    c.texts.push_back(std::move(text));
  }
  for (int q = 0; q < queries; ++q) {
    const int t = int(rng() % kTopics);
    c.query_topic.push_back(t);
    c.query_vectors.push_back(vector_near(t, 1.2f));
    c.query_texts.push_back(topic_word(t, word(rng)) + " " + topic_word(t, word(rng)) + " " + topic_word(t, word(rng)));
  }
  return c;
}

// Graded relevance: 1 for the query's topic, 2 when a query word is in it.
double ndcg_at_10(const Corpus& c, int q, const std::vector<int64_t>& ranked) {
  std::set<std::string> qwords;
  {
    std::string w;
    for (char ch : c.query_texts[q] + " ") {
      if (ch == ' ') {
        qwords.insert(w);
        w.clear();
      } else {
        w += ch;
      }
    }
  }
  auto grade = [&](int64_t idx) -> int {
    if (c.topic[idx] != c.query_topic[q]) return 0;
    for (const auto& w : qwords) {
      if ((" " + c.texts[idx] + " ").find(" " + w + " ") != std::string::npos) return 2;
    }
    return 1;
  };
  double dcg = 0;
  for (size_t i = 0; i < ranked.size() && i < kK; ++i) dcg += (std::pow(2.0, grade(ranked[i])) - 1) / std::log2(i + 2.0);
  std::vector<int> grades;
  for (size_t i = 0; i < c.texts.size(); ++i) grades.push_back(grade(int64_t(i)));
  std::sort(grades.rbegin(), grades.rend());
  double ideal = 0;
  for (int i = 0; i < kK; ++i) ideal += (std::pow(2.0, grades[i]) - 1) / std::log2(i + 2.0);
  return ideal > 0 ? dcg / ideal : 0;
}

// Wall time and this thread's CPU time of one query: on a busy machine the
// CPU figures still compare.
struct Timer {
  bench::Clock::time_point wall = bench::Clock::now();
  double cpu = cpu_seconds();
  static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }
};

struct Samples {
  std::vector<double> wall_us, cpu_us;
  double ndcg_sum = 0;
  void add(const Timer& t) {
    wall_us.push_back(bench::seconds_since(t.wall) * 1e6);
    cpu_us.push_back((Timer::cpu_seconds() - t.cpu) * 1e6);
  }
};

double percentile(std::vector<double> v, size_t pct) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

void print(const char* system, const char* form, const Samples& s) {
  std::printf("%-28s %-16s wall p50 %9.1f us p99 %9.1f us | cpu p50 %9.1f us p99 %9.1f us | nDCG@10 %.4f\n", system,
              form, percentile(s.wall_us, 50), percentile(s.wall_us, 99), percentile(s.cpu_us, 50),
              percentile(s.cpu_us, 99), s.ndcg_sum / double(s.wall_us.size()));
}

// ---- our engine ----

void run_ours(const Corpus& c) {
  namespace fs = std::filesystem;
  std::string dir_template = (fs::temp_directory_path() / "dz-recall-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) bench::die("mkdtemp");
  const fs::path dir = dir_template;
  {
    core::DatabaseBuilder b((dir / "recall.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "bench";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    // The peers keep their whole index in memory; so does our buffer pool
    // here (about four 384-dim atoms fit a page, plus their indexes).
    b.cache_size(uint64_t(c.texts.size()) / 2 + 4096);
    auto db = bench::must(std::move(b).create());
    auto engine = bench::must(mem::MemoryEngine::open(db));
    bench::must(engine->create_region("r", std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine)));
    const auto load = bench::Clock::now();
    std::vector<int64_t> ids;
    for (size_t start = 0; start < c.texts.size(); start += 1000) {
      std::vector<mem::AtomInput> batch;
      for (size_t i = start; i < std::min(c.texts.size(), start + 1000); ++i) {
        mem::AtomInput a;
        a.kind = "fact";
        a.text = c.texts[i];
        a.embedding = c.vectors[i];
        batch.push_back(std::move(a));
      }
      auto got = bench::must(mem::remember_batch(*engine, "r", batch));
      ids.insert(ids.end(), got.begin(), got.end());
    }
    std::printf("%-28s load %.2f s\n", "dadidazod recall", bench::seconds_since(load));
    std::map<int64_t, int64_t> index_of;
    for (size_t i = 0; i < ids.size(); ++i) index_of[ids[i]] = int64_t(i);
    // The first query builds the vector index.
    const auto warm = bench::Clock::now();
    {
      mem::RecallQuery q = mem::RecallQuery::standard(std::nullopt, kK);
      q.embedding = c.query_vectors[0];
      bench::must(mem::recall(*engine, "r", q));
    }
    std::printf("%-28s first query (index build) %.2f s\n", "dadidazod recall", bench::seconds_since(warm));
    for (int form = 0; form < 2; ++form) {
      Samples s;
      for (size_t i = 0; i < c.query_vectors.size(); ++i) {
        mem::RecallQuery q = mem::RecallQuery::standard(form ? std::optional<std::string>(c.query_texts[i]) : std::nullopt, kK);
        q.embedding = c.query_vectors[i];
        const Timer t0;
        auto hits = bench::must(mem::recall(*engine, "r", q));
        s.add(t0);
        std::vector<int64_t> ranked;
        for (const auto& h : hits) ranked.push_back(index_of[h.id]);
        s.ndcg_sum += ndcg_at_10(c, int(i), ranked);
      }
      print("dadidazod recall", form ? "text+vector" : "embedding only", s);
    }
    // The candidate statement alone: the SQL share of an embedding-only
    // recall.
    {
      auto region = bench::must(engine->resolve_region("r"));
      auto conn = bench::must(engine->connect());
      for (bool superseded : {false, true}) {
        Samples s;
        for (size_t i = 0; i < std::min<size_t>(c.query_vectors.size(), 100); ++i) {
          mem::RecallQuery q = mem::RecallQuery::standard(std::nullopt, kK);
          q.include_superseded = superseded;
          auto st = bench::must(mem::build_candidate_statement(region, q, c.query_vectors[i], mem::unix_now_micros()));
          const Timer t0;
          auto rows = bench::must(conn->query(st.sql, st.params));
          s.add(t0);
        }
        print("dadidazod candidate SQL", superseded ? "without NOT IN" : "pool of 4096", s);
      }
    }
    // BM25 alone over a pool of 4096 candidates.
    Samples s;
    for (size_t i = 0; i < std::min<size_t>(c.query_texts.size(), 200); ++i) {
      std::vector<mem::OpenedAtom> pool(std::min<size_t>(4096, c.texts.size()));
      for (size_t j = 0; j < pool.size(); ++j) pool[j].text = c.texts[(i * 37 + j) % c.texts.size()];
      const Timer t0;
      mem::QueryTerms terms = mem::query_terms(c.query_texts[i]);
      bench::must(mem::keyword_scores(pool, terms, CancelFlag()));
      s.add(t0);
    }
    print("dadidazod BM25 of the pool", "4096 texts", s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- peers ----

#ifdef DZ_HAVE_HNSWLIB
std::unique_ptr<hnswlib::HierarchicalNSW<float>> build_hnsw(const Corpus& c, hnswlib::InnerProductSpace& space) {
  auto index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, c.vectors.size(), 16, 200);
  for (size_t i = 0; i < c.vectors.size(); ++i) index->addPoint(c.vectors[i].data(), i);
  index->setEf(64);
  return index;
}

std::vector<int64_t> hnsw_top(hnswlib::HierarchicalNSW<float>& index, const std::vector<float>& q, size_t k) {
  auto heap = index.searchKnn(q.data(), k);
  std::vector<int64_t> out(heap.size());
  for (size_t i = heap.size(); i > 0; --i) {
    out[i - 1] = int64_t(heap.top().second);
    heap.pop();
  }
  return out;
}

void run_hnsw(const Corpus& c) {
  hnswlib::InnerProductSpace space(kDim);
  const auto load = bench::Clock::now();
  auto index = build_hnsw(c, space);
  std::printf("%-28s build %.2f s\n", "hnswlib knn_query", bench::seconds_since(load));
  Samples s;
  for (size_t i = 0; i < c.query_vectors.size(); ++i) {
    const Timer t0;
    auto top = hnsw_top(*index, c.query_vectors[i], kK);
    s.add(t0);
    s.ndcg_sum += ndcg_at_10(c, int(i), top);
  }
  print("hnswlib knn_query", "embedding only", s);
}

void run_fts5_hnsw(const Corpus& c) {
  hnswlib::InnerProductSpace space(kDim);
  auto index = build_hnsw(c, space);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < c.texts.size(); ++i) {
    sqlite3_bind_int64(ins, 1, int64_t(i));
    sqlite3_bind_text(ins, 2, c.texts[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* search = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 50", -1, &search,
                         nullptr) != SQLITE_OK) {
    bench::die(sqlite3_errmsg(db));
  }
  Samples s;
  for (size_t i = 0; i < c.query_vectors.size(); ++i) {
    // Any of the query's words: FTS5's OR of the terms.
    std::string match = c.query_texts[i];
    for (size_t p = 0; (p = match.find(' ', p)) != std::string::npos; p += 4) match.replace(p, 1, " OR ");
    const Timer t0;
    std::map<int64_t, double> fused;
    sqlite3_bind_text(search, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    int rank = 0;
    while (sqlite3_step(search) == SQLITE_ROW) fused[sqlite3_column_int64(search, 0)] += 1.0 / (60 + rank++);
    sqlite3_reset(search);
    auto top = hnsw_top(*index, c.query_vectors[i], 50);
    for (size_t r = 0; r < top.size(); ++r) fused[top[r]] += 1.0 / (60 + double(r));
    std::vector<std::pair<double, int64_t>> order;
    for (auto [id, s] : fused) order.emplace_back(-s, id);
    std::sort(order.begin(), order.end());
    std::vector<int64_t> ranked;
    for (size_t r = 0; r < order.size() && r < kK; ++r) ranked.push_back(order[r].second);
    s.add(t0);
    s.ndcg_sum += ndcg_at_10(c, int(i), ranked);
  }
  sqlite3_finalize(search);
  sqlite3_close(db);
  print("FTS5 bm25 + hnswlib, RRF 60", "text+vector", s);
}
#endif

template <class Fn>
void in_child(const char* name, Fn&& fn) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::printf("%-28s peak RSS %.1f MiB%s\n", name, double(usage.ru_maxrss) / 1024.0,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;  // 10k and 100k atoms unless --atoms names one size
  int queries = 1000;
  std::string only;  // "ours" or "peers": one side alone, e.g. under a profiler
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--atoms") == 0) sizes.push_back(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--queries") == 0) queries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (sizes.empty()) sizes = {10000, 100000};
  for (const int atoms : sizes) {
    std::printf("recall benchmark: %d atoms, dim %d, %d queries, k %d\n", atoms, kDim, queries, kK);
    const Corpus corpus = make_corpus(atoms, queries);
    if (only != "peers") in_child("dadidazod recall", [&] { run_ours(corpus); });
    if (only == "ours") continue;
#ifdef DZ_HAVE_HNSWLIB
    in_child("hnswlib knn_query", [&] { run_hnsw(corpus); });
    in_child("FTS5 bm25 + hnswlib", [&] { run_fts5_hnsw(corpus); });
#else
    std::printf("hnswlib not installed: peers skipped\n");
#endif
  }
  return 0;
}
