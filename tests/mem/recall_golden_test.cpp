// Recall's results pinned to the bit: a seeded corpus in a plaintext and an
// encrypted region (beyond the 4,096-candidate pool, with duplicate vectors,
// tied importances and times, Unicode words, expired and superseded atoms,
// edges), small L2 and inner-product regions, and a table of requests (text,
// vector, kinds, payload filters, anchors, weights of every sign, graph
// expansion, MMR, both reranker strategies, read limits and the request
// errors). Between rounds the regions change (atoms added past the index,
// forgotten, payloads updated, supersedes edges, a plain SQL update, a
// re-embedding), so anything recall keeps between calls must follow.
//
// Every hit is written with its id, relevance and distance in hexadecimal
// floating point, its graph depth and a digest of its stored fields; errors
// with their display text. The expected lines are in data/recall_golden.txt;
// DZ_RECALL_GOLDEN=write rewrites that file from the current code.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <tuple>
#include <sstream>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "json/json_reader.hpp"
#include "mem/api/recall_api.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/reranker.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "source_dir.hpp"

namespace dz::mem::testing {
namespace {

constexpr int kDim = 16;
constexpr int kClusters = 12;
constexpr int64_t kAnchor = 1'750'000'000'000'000;
constexpr int64_t kDay = 86400LL * 1000000;
constexpr int64_t kPast = 1'600'000'000'000'000;    // 2020: expired
constexpr int64_t kFuture = 4'100'000'000'000'000;  // 2099: live

const char* const kWords[] = {
    "apple", "river", "stone", "memory", "garden", "signal", "orbit", "lamp", "harbor", "ledger", "vector",
    "cloud", "amber", "quartz", "maple", "falcon", "engine", "prism", "delta", "echo", "Apple", "RIVER",
    "don't", "straße", "ΟΔΟΣ", "οδος", "naïve", "3.14", "x86", "café", "日本", "e-mail", "co-op", "o'clock"};
const char* const kPunct[] = {"", "", "", ",", ".", "!", " --", ";", ":"};
const char* const kKinds[] = {"fact", "note", "event"};

// Seeded draws spelled out here (the standard distributions differ between
// library implementations): uniform integers, unit floats, Box-Muller
// normals and Zipf-weighted indexes.
struct Draw {
  explicit Draw(uint64_t seed) : bits(seed) {}
  uint64_t below(uint64_t n) { return bits() % n; }
  float unit() { return static_cast<float>(bits() >> 40) * 0x1p-24f; }
  float normal() {
    const double u = (static_cast<double>(bits() >> 11) + 1.0) * 0x1p-53;
    const double v = static_cast<double>(bits() >> 11) * 0x1p-53;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
  }
  // Index i with weight 1 / (i + 1).
  size_t zipf(size_t n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += 1.0 / (i + 1.0);
    double at = (static_cast<double>(bits() >> 11) * 0x1p-53) * total;
    for (size_t i = 0; i < n; ++i) {
      at -= 1.0 / (i + 1.0);
      if (at < 0) return i;
    }
    return n - 1;
  }
  std::mt19937_64 bits;
};

std::string hexf(float f) { return fmt::format("{:a}", f); }

// One hit: id, relevance, distance, depth, and a digest of what it carries.
std::string render_hit(const AtomHit& h) {
  auto payload = compact_json(h.payload);
  const std::string fields =
      fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", h.kind, h.text, payload ? *payload : "?",
                  hexf(h.importance), hexf(h.confidence), h.created_at, h.expires_at ? *h.expires_at : -1,
                  h.immutable ? 1 : 0);
  return fmt::format("{} r={} d={} g={} h={:016x}", h.id, h.relevance ? hexf(*h.relevance) : "-",
                     h.distance ? hexf(*h.distance) : "-", h.graph_depth ? std::to_string(*h.graph_depth) : "-",
                     xxh64(fields));
}

// Up to 30 hits in full; a longer list as its count, a digest of all of it
// and its first 30.
std::string rendered(const Result<std::vector<AtomHit>, MemoryError>& r) {
  if (!r) return "error: " + r.error().display();
  std::vector<std::string> parts;
  for (const AtomHit& h : *r) parts.push_back(render_hit(h));
  std::string all;
  for (const std::string& p : parts) all += p + "; ";
  if (parts.size() <= 30) return fmt::format("n={} | {}", parts.size(), all);
  std::string head;
  for (size_t i = 0; i < 30; ++i) head += parts[i] + "; ";
  return fmt::format("n={} all={:016x} | {}...", parts.size(), xxh64(all), head);
}

class RecallGoldenTest : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    engine_ = engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->create_region("plain", E(kDim, EmbeddingMetric::Cosine, "mock")));
    ASSERT_TRUE(engine_->create_encrypted_region("sealed", E(kDim, EmbeddingMetric::Cosine, "mock")));
    ASSERT_TRUE(engine_->create_region("flat", E(kDim, EmbeddingMetric::L2, "mock")));
    ASSERT_TRUE(engine_->create_region("inner", E(kDim, EmbeddingMetric::Inner, "mock")));
    Draw draw(20260121);
    centroids_.assign(kClusters, std::vector<float>(kDim));
    for (auto& c : centroids_)
      for (float& x : c) x = draw.normal();
  }
  void TearDown() override {
    engine_.reset();
    MemTest::TearDown();
  }

  std::vector<float> near(int cluster, float spread, Draw& draw) {
    std::vector<float> v = centroids_[cluster];
    for (float& x : v) x += spread * draw.normal();
    return v;
  }

  // 0 to 14 Zipf-drawn words with punctuation; without words, punctuation
  // alone (every atom keeps a text, so the region can be re-embedded).
  std::string text_of(Draw& draw) {
    std::string out;
    const uint64_t n = draw.below(15);
    for (uint64_t i = 0; i < n; ++i) {
      if (!out.empty()) out += ' ';
      out += kWords[draw.zipf(std::size(kWords))];
      out += kPunct[draw.below(std::size(kPunct))];
    }
    return out.empty() ? "-- !" : out;
  }

  // `n` atoms: clustered vectors (every 37th a copy of the one before, every
  // 41st text-only, embedded by the region's mock), kinds, payload tags,
  // importances with ties, creation times over 120 days (with ties), some
  // expired, some immutable.
  std::vector<AtomInput> corpus(int n, uint64_t seed) {
    Draw draw(seed);
    std::vector<AtomInput> out;
    for (int i = 0; i < n; ++i) {
      AtomInput a;
      a.kind = kKinds[draw.below(3)];
      a.text = text_of(draw);
      if (i % 41 == 40) {
        // text only: the region's embedder makes its vector
      } else if (i % 37 == 36 && !out.empty() && out.back().embedding) {
        a.embedding = out.back().embedding;
      } else {
        a.embedding = near(static_cast<int>(draw.below(kClusters)), 0.35f, draw);
      }
      const int t = static_cast<int>(draw.below(8));
      a.payload = parse(t == 7 ? "null" : fmt::format(R"({{"tag":{},"src":"{}","n":[{},{}]}})", t, t % 2 ? "a" : "b",
                                                      i, 1.5));
      const int p = static_cast<int>(draw.below(100));
      a.importance = p < 10 ? 0.5f : (p < 15 ? -draw.unit() : draw.unit());
      a.confidence = draw.unit();
      a.created_at = p % 7 == 0 ? kAnchor - 10 * kDay : kAnchor - static_cast<int64_t>(draw.below(120 * kDay));
      if (p >= 95) a.created_at = kAnchor + kDay;  // after the anchor
      if (p == 3 || p == 4) a.expires_at = kPast;
      if (p == 5) a.expires_at = kFuture;
      a.immutable = p == 6;
      out.push_back(std::move(a));
    }
    return out;
  }

  static json::JsonValue parse(std::string_view text) {
    auto v = json::json_from_str(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::JsonValue();
  }

  std::vector<int64_t> load(std::string_view region, const std::vector<AtomInput>& atoms) {
    std::vector<int64_t> ids;
    for (size_t at = 0; at < atoms.size(); at += 1000) {
      std::span<const AtomInput> batch(atoms.data() + at, std::min<size_t>(1000, atoms.size() - at));
      auto got = remember_batch(*engine_, region, batch);
      EXPECT_TRUE(got) << outcome(got);
      if (got) ids.insert(ids.end(), got->begin(), got->end());
    }
    return ids;
  }

  // An edge of the five plain kinds per atom, written by SQL in
  // one transaction, then supersedes edges through the engine.
  void edges(std::string_view region, const std::vector<int64_t>& ids, uint64_t seed) {
    Draw draw(seed);
    auto any = [&] { return ids[draw.below(ids.size())]; };
    const char* const kinds[] = {"causes", "refines", "precedes", "depends_on", "similar_to"};
    std::set<std::tuple<int64_t, int64_t, int>> chosen;
    while (chosen.size() < ids.size()) {
      const int64_t a = any(), b = any();
      if (a != b) chosen.emplace(a, b, static_cast<int>(chosen.size() % 5));
    }
    std::string sql = "INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES ";
    bool first = true;
    for (auto [a, b, kind] : chosen) {
      sql += fmt::format("{}({}, {}, '{}', 0.5)", first ? "" : ", ", a, b, kinds[kind]);
      first = false;
    }
    ASSERT_EQ(MemTest::run(sql), "ok");
    for (int i = 0; i < 60; ++i) {
      const int64_t a = any(), b = any();
      if (a != b) (void)link(*engine_, region, a, b, EdgeKind::Supersedes, 1.0f, nullptr);
    }
  }

  RecallQuery request(std::optional<std::string> text, std::optional<int> cluster, uint64_t k) {
    RecallQuery q = RecallQuery::standard(std::move(text), k);
    if (cluster) {
      Draw draw(1000 + *cluster);
      q.embedding = near(*cluster, 0.2f, draw);
    }
    q.as_of_micros = kAnchor;
    return q;
  }

  void line(std::string_view name, const std::string& result) { lines_.push_back(fmt::format("{}: {}", name, result)); }

  void run(std::string_view name, std::string_view region, RecallQuery q) {
    line(fmt::format("{}/{}", region, name), rendered(recall(*engine_, region, std::move(q))));
  }

  // The table of requests every region of the main corpus answers.
  void full_round(std::string_view round, std::string_view region) {
    auto name = [&](std::string_view c) { return fmt::format("{}/{}", round, c); };
    run(name("text"), region, request("apple river stone", std::nullopt, 10));
    run(name("vector"), region, request(std::nullopt, 2, 10));
    run(name("text+vector k25"), region, request("memory garden lamp", 5, 25));
    {
      RecallQuery q = request("signal orbit", 7, 10);
      q.kinds = {"note", "event"};
      run(name("kinds"), region, std::move(q));
    }
    {
      RecallQuery q = request("harbor", 3, 10);
      q.payload_filter = parse(R"({"tag":3})");
      run(name("payload"), region, std::move(q));
    }
    {
      RecallQuery q = request("ledger vector", 4, 12);
      q.payload_filter = parse(R"({"src":"a"})");
      q.kinds = {"fact"};
      run(name("payload+kinds"), region, std::move(q));
    }
    {
      RecallQuery q = request("apple", 1, 10);
      q.include_superseded = true;
      run(name("superseded"), region, std::move(q));
    }
    {
      RecallQuery q = request("river amber quartz", 6, 10);
      q.weights = RecallWeights{-0.5f, 1.0f, 0.2f, -0.3f};
      run(name("negative weights"), region, std::move(q));
    }
    {
      RecallQuery q = request("maple falcon", std::nullopt, 10);
      q.weights = RecallWeights{0.0f, 1.0f, 0.0f, 0.0f};
      run(name("keyword only"), region, std::move(q));
    }
    {
      RecallQuery q = request(std::nullopt, 8, 10);
      q.weights = RecallWeights{1.0f, 0.0f, 0.0f, 0.0f};
      q.as_of_micros.reset();
      run(name("semantic only, no anchor"), region, std::move(q));
    }
    {
      RecallQuery q = request("engine prism", 9, 10);
      q.weights = RecallWeights{0.1f, 0.1f, 0.7f, 0.1f};
      q.as_of_micros = kAnchor - 60 * kDay;
      run(name("recency, old anchor"), region, std::move(q));
    }
    run(name("k1"), region, request("delta echo", 10, 1));
    run(name("k700"), region, request("Apple RIVER", 11, 700));
    run(name("k2000"), region, request("stone", 0, 2000));
    run(name("unicode"), region, request("ΟΔΟΣ straße don't naïve café 日本 3.14", std::nullopt, 10));
    run(name("punctuation only"), region, request("-- ! ,", 2, 10));
    {
      RecallQuery q = request("apple", std::nullopt, 10);
      q.embedding = std::vector<float>(kDim, 0.0f);
      run(name("zero vector"), region, std::move(q));
    }
    {
      RecallQuery q = request("lamp harbor", 3, 5);
      q.graph_expand = GraphExpansion{{}, 2, 10000};
      run(name("graph depth 2"), region, std::move(q));
    }
    {
      RecallQuery q = request("stone", 4, 5);
      q.graph_expand = GraphExpansion{{EdgeKind::Causes, EdgeKind::Refines}, 1, 10000};
      q.kinds = {"fact", "note"};
      q.payload_filter = parse(R"({"src":"b"})");
      run(name("graph kinds+filter"), region, std::move(q));
    }
    {
      RecallQuery q = request("apple", 1, 5);
      q.graph_expand = GraphExpansion{{}, 3, 2};
      run(name("graph atom limit"), region, std::move(q));
    }
    for (float lambda : {0.0f, 0.5f, 1.0f}) {
      RecallQuery q = request("memory signal", 5, 40);
      line(fmt::format("{}/{}", region, name(fmt::format("mmr {}", lambda))),
           rendered(api::recall_mmr(*engine_, region, std::move(q), MmrParams{6, lambda})));
    }
    engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::rrf(60.0f));
    run(name("rrf text"), region, request("apple river", 2, 10));
    run(name("rrf vector only"), region, request(std::nullopt, 2, 10));
    run(name("rrf k300"), region, request("lamp", 6, 300));
    engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::replace());
    run(name("replace text"), region, request("stone garden", 9, 10));
    engine_->set_reranker(std::make_shared<MockReranker>(), RerankStrategy::rrf(1e-40f));
    run(name("rrf tiny constant"), region, request("apple", 2, 10));
    engine_->clear_reranker();
    limits_round(round, region);
  }

  // Budgets on the engine's own stacks: what a recall charges, and the
  // refusal when a budget is short.
  void limits_round(std::string_view round, std::string_view region) {
    struct Budgets {
      uint64_t rows, rows_item, items, items_item;
    };
    const std::pair<const char*, Budgets> cases[] = {
        {"limits wide", {1u << 30, 1u << 20, 1u << 30, 1u << 20}},
        {"limits rows short", {20000, 1u << 20, 1u << 30, 1u << 20}},
        {"limits rows item", {1u << 30, 40, 1u << 30, 1u << 20}},
        {"limits items short", {1u << 30, 1u << 20, 300, 1u << 20}},
    };
    for (const auto& [label, b] : cases) {
      auto rows = std::make_shared<ReadLimitBudget>();
      rows->remaining.store(b.rows);
      rows->per_value_limit = b.rows_item;
      auto items = std::make_shared<ReadLimitBudget>();
      items->remaining.store(b.items);
      items->per_value_limit = b.items_item;
      std::string got;
      {
        ReadLimitScope rows_scope(ReadLimitKind::RowsRead, rows);
        ReadLimitScope items_scope(ReadLimitKind::ReturnedItems, items);
        RecallQuery q = request("apple stone", 3, 10);
        q.graph_expand = GraphExpansion{{}, 1, 10000};
        got = rendered(recall(*engine_, region, std::move(q)));
      }
      line(fmt::format("{}/{}/{}", region, round, label),
           fmt::format("rows_left={} items_left={} | {}", rows->remaining.load(), items->remaining.load(), got));
    }
  }

  // A few requests after each change.
  void short_round(std::string_view round, std::string_view region) {
    auto name = [&](std::string_view c) { return fmt::format("{}/{}", round, c); };
    run(name("text"), region, request("apple river stone", std::nullopt, 10));
    run(name("vector"), region, request(std::nullopt, 2, 10));
    run(name("text+vector k50"), region, request("memory garden lamp", 5, 50));
    {
      RecallQuery q = request("harbor", 3, 10);
      q.payload_filter = parse(R"({"tag":3})");
      run(name("payload"), region, std::move(q));
    }
    run(name("k2000"), region, request("stone", 0, 2000));
  }

  void error_round() {
    auto weights = request("apple", 1, 10);
    weights.weights.keyword = std::nanf("");
    for (std::string_view region : {"plain", "sealed"}) {
      run("errors/nan weight", region, weights);
      RecallQuery big = request("apple", 1, 10);
      big.weights = RecallWeights{3e38f, 3e38f, 0.0f, 0.0f};
      run("errors/weights overflow", region, std::move(big));
      RecallQuery shape = request(std::nullopt, std::nullopt, 10);
      shape.embedding = std::vector<float>(kDim - 1, 0.5f);
      run("errors/dimension", region, std::move(shape));
      RecallQuery nan = request(std::nullopt, 1, 10);
      (*nan.embedding)[3] = std::nanf("");
      run("errors/nan component", region, std::move(nan));
      run("errors/neither text nor vector", region, request(std::nullopt, std::nullopt, 10));
      RecallQuery graph = request("apple", 1, 10);
      graph.graph_expand = GraphExpansion{{}, 1, 100001};
      run("errors/graph ceiling", region, std::move(graph));
      run("errors/k0", region, request("apple", 1, 0));
    }
    run("errors/unknown region", "nowhere", request("apple", 1, 10));
    line("flat/errors/mmr metric", rendered(api::recall_mmr(*engine_, "flat", request("apple", 1, 10), MmrParams{})));
  }

  std::shared_ptr<MemoryEngine> engine_;
  std::vector<std::vector<float>> centroids_;
  std::vector<std::string> lines_;
};

TEST_F(RecallGoldenTest, ResultsStayAsRecorded) {
  const std::vector<int64_t> plain = load("plain", corpus(4600, 1));
  const std::vector<int64_t> sealed = load("sealed", corpus(4400, 2));
  load("flat", corpus(300, 3));
  load("inner", corpus(300, 4));
  ASSERT_EQ(plain.size(), 4600u);
  ASSERT_EQ(sealed.size(), 4400u);
  edges("plain", plain, 11);
  edges("sealed", sealed, 12);

  for (std::string_view region : {"plain", "sealed"}) full_round("base", region);
  for (std::string_view region : {"flat", "inner"}) {
    run("base/text", region, request("apple river", 2, 10));
    run("base/vector k50", region, request(std::nullopt, 5, 50));
    RecallQuery q = request("lamp", 7, 10);
    q.payload_filter = parse(R"({"src":"b"})");
    run("base/payload", region, std::move(q));
  }
  error_round();

  // Atoms past the index's reach (the exact tail), then a few more rounds
  // of changes.
  for (std::string_view region : {"plain", "sealed"}) {
    std::vector<AtomInput> more = corpus(40, region == "plain" ? 21 : 22);
    Draw draw(region.size());
    for (AtomInput& a : more) a.embedding = near(2, 0.05f, draw);
    for (const AtomInput& a : more) ASSERT_TRUE(remember(*engine_, region, a, {}, nullptr));
    short_round("added", region);
  }
  for (std::string_view region : {"plain", "sealed"}) {
    auto top = recall(*engine_, region, request("apple river stone", std::nullopt, 10));
    ASSERT_TRUE(top) << outcome(top);
    std::vector<int64_t> gone;
    for (size_t i = 0; i < top->size(); i += 2) gone.push_back((*top)[i].id);
    auto receipt = forget(*engine_, region, gone, true);
    ASSERT_TRUE(receipt) << outcome(receipt);
    short_round("forgotten", region);

    auto harbor = recall(*engine_, region, request("harbor", 3, 10));
    ASSERT_TRUE(harbor) << outcome(harbor);
    for (size_t i = 0; i < 3 && i < harbor->size(); ++i)
      ASSERT_TRUE(update_atom_payload(*engine_, region, (*harbor)[i].id, parse(R"({"tag":4,"moved":true})")));
    short_round("payload updated", region);

    auto vector_top = recall(*engine_, region, request(std::nullopt, 2, 10));
    ASSERT_TRUE(vector_top) << outcome(vector_top);
    for (size_t i = 0; i < 4 && i + 5 < vector_top->size(); ++i)
      ASSERT_TRUE(link(*engine_, region, (*vector_top)[i + 5].id, (*vector_top)[i].id, EdgeKind::Supersedes, 1.0f,
                       nullptr));
    short_round("superseded", region);
  }
  {
    auto c = conn();
    for (std::string_view region : {"plain", "sealed"}) {
      auto r = engine_->resolve_region(region);
      ASSERT_TRUE(r);
      auto done = c->execute(fmt::format("UPDATE {} SET score = 0.97 WHERE region_id = {} AND id % 13 = 0",
                                         r->atom_table, r->region_id));
      ASSERT_TRUE(done) << done.error().display();
    }
  }
  for (std::string_view region : {"plain", "sealed"}) short_round("sql update", region);
  for (std::string_view region : {"plain", "sealed"}) {
    auto report = reembed_region(*engine_, region, E(kDim, EmbeddingMetric::Cosine, "mock-2"));
    ASSERT_TRUE(report) << outcome(report);
    short_round("re-embedded", region);
  }

  const auto path = dz::test_files::source_dir(__FILE__) / "data" / "recall_golden.txt";
  if (const char* mode = std::getenv("DZ_RECALL_GOLDEN"); mode && std::string_view(mode) == "write") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    for (const std::string& l : lines_) out << l << "\n";
    GTEST_SKIP() << "wrote " << lines_.size() << " lines to " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::vector<std::string> expected;
  for (std::string l; std::getline(in, l);) expected.push_back(l);
  for (size_t i = 0; i < std::min(expected.size(), lines_.size()); ++i)
    EXPECT_EQ(lines_[i], expected[i]) << "line " << i + 1;
  EXPECT_EQ(lines_.size(), expected.size());
}

}  // namespace
}  // namespace dz::mem::testing
