// The sealed window of an encrypted region: candidate order, filters, the
// reuse of the region's cache and the exact tail over atoms added since it
// was made.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mem/atoms/clock.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem/sealed/sealed_search.hpp"
#include "mem/sealed/segment_fingerprint.hpp"
#include "sealed_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- orders ----

std::vector<int64_t> candidate_order(std::vector<std::pair<int64_t, std::optional<float>>> in) {
  std::vector<SealedCandidate> c(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    c[i].id = in[i].first;
    c[i].distance = in[i].second;
  }
  sort_sealed_candidates(c);
  std::vector<int64_t> out;
  for (const auto& x : c) out.push_back(x.id);
  return out;
}

TEST(SealedOrder, CandidatesByDistanceThenIdWithNaNAndUnmeasuredLast) {
  struct Case {
    std::vector<std::pair<int64_t, std::optional<float>>> in;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {{{9, 0.5f}, {4, 0.5f}, {7, 0.5f}}, {4, 7, 9}},
      {{{1, std::nullopt}, {5, 2.0f}, {3, kNaN}, {2, 1.0f}, {0, std::nullopt}}, {2, 5, 3, 0, 1}},
      {{{8, kNaN}, {6, kNaN}, {7, -1.0f}}, {7, 6, 8}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_order(c.in), c.want);
  // Above the insertion-sort size the general sort gives the same order.
  std::vector<std::pair<int64_t, std::optional<float>>> many;
  for (int64_t id = 40; id > 0; --id)
    many.push_back({id, id % 7 == 0 ? std::nullopt : id % 5 == 0 ? std::optional<float>(kNaN)
                                                                  : std::optional<float>(float(id % 3))});
  std::vector<int64_t> got = candidate_order(many);
  std::vector<int64_t> want;
  for (int d = 0; d < 3; ++d)
    for (int64_t id = 1; id <= 40; ++id)
      if (id % 7 != 0 && id % 5 != 0 && id % 3 == d) want.push_back(id);
  for (int64_t id = 1; id <= 40; ++id)
    if (id % 7 != 0 && id % 5 == 0) want.push_back(id);
  for (int64_t id = 1; id <= 40; ++id)
    if (id % 7 == 0) want.push_back(id);
  EXPECT_EQ(got, want);
}

TEST(SealedOrder, HitsKeepTheIndexOrderAtEqualDistances) {
  std::vector<SealedHit> hits = {{9, 1.0f}, {4, 1.0f}, {7, 1.0f}, {3, std::nullopt}, {1, 0.5f}, {2, std::nullopt}};
  sort_sealed_hits(hits);
  std::vector<int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 9, 4, 7, 2, 3}));
}

TEST(SealedOrder, ExactTailDistances) {
  struct Case {
    M metric;
    std::vector<float> q, r;
    std::optional<float> want;
  };
  const std::vector<Case> cases = {
      {M::L2, {0, 0}, {3, 4}, 5.0f},
      {M::L2, {}, {}, 0.0f},
      {M::Inner, {1, 2}, {3, 4}, -11.0f},
      {M::Cosine, {1, 0}, {0, 1}, 1.0f},
      {M::Cosine, {1, 0}, {0, 0}, std::nullopt},
      {M::Cosine, {0, 0}, {1, 1}, std::nullopt},
      {M::L2, {1, 2, 3}, {1, 2}, 0.0f},  // the shorter length counts
  };
  for (const Case& c : cases) {
    auto d = sealed_exact_distance(c.q, c.r, c.metric);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.want);
  }
  auto huge = sealed_exact_distance(std::vector<float>{3e38f, 3e38f}, std::vector<float>{3e38f, 3e38f}, M::Inner);
  EXPECT_EQ(outcome(huge), "vector distance is outside the finite f32 range");
}

// The batched distances against the one-row road, bit for bit, over rows of
// random values (some huge, some zero, some of other widths) and every
// count of a last short group; the first row that fails fails the batch.
TEST(SealedOrder, BatchedTailDistancesHaveTheOneRowBits) {
  std::mt19937 rng(0x5EA1u);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (M metric : {M::L2, M::Inner, M::Cosine}) {
    for (size_t dim : {size_t{1}, size_t{7}, size_t{16}, size_t{33}}) {
      for (size_t n = 0; n <= 19; ++n) {
        SCOPED_TRACE(std::to_string(int(metric)) + " " + std::to_string(dim) + " " + std::to_string(n));
        std::vector<float> q(dim);
        for (float& x : q) x = value(rng);
        std::vector<SealedRow> rows(n);
        for (SealedRow& row : rows) {
          const uint32_t shape = rng() % 12;
          row.embedding.resize(shape == 0 ? dim + 1 : shape == 1 ? dim / 2 : dim);
          for (float& x : row.embedding) x = shape == 2 ? 0.0f : shape == 3 ? value(rng) * 1e37f : value(rng);
        }
        std::vector<const SealedRow*> pointers;
        for (const SealedRow& row : rows) pointers.push_back(&row);
        auto batched = sealed_exact_distances(q, pointers, metric, CancelFlag());
        std::vector<std::optional<float>> one_by_one;
        std::string first_error;
        for (const SealedRow& row : rows) {
          auto d = sealed_exact_distance(q, row.embedding, metric);
          if (!d) {
            first_error = outcome(d);
            break;
          }
          one_by_one.push_back(*d);
        }
        if (!first_error.empty()) {
          EXPECT_EQ(outcome(batched), first_error);
          continue;
        }
        ASSERT_TRUE(batched) << outcome(batched);
        ASSERT_EQ(batched->size(), one_by_one.size());
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ((*batched)[i].has_value(), one_by_one[i].has_value()) << i;
          if (one_by_one[i]) EXPECT_EQ(std::bit_cast<uint32_t>(*(*batched)[i]), std::bit_cast<uint32_t>(*one_by_one[i])) << i;
        }
      }
    }
  }
}

// ---- the window over a real region ----

class SealedWindow : public SealedTest {
 protected:
  void SetUp() override {
    SealedTest::SetUp();
    open_region(2, M::L2);
  }
};

TEST_F(SealedWindow, EmptyRegionGivesNothingAndIsExhausted) {
  auto r = window({{0, 0}}, 8);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_TRUE(r->exhausted);
  EXPECT_EQ(cache(), nullptr);
}

TEST_F(SealedWindow, NearestFirstWithExactDistancesAndUnsealedContent) {
  const int64_t a = add({3, 4}, "fact", R"({"k": 1})");
  const int64_t b = add({1, 0}, "note");
  const int64_t c = add({0, 2}, "note");
  auto r = window({{0, 0}}, 2);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_FALSE(r->exhausted);  // the window was full
  sort_sealed_candidates(r->candidates);
  ASSERT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(r->candidates[0].id, b);
  EXPECT_EQ(r->candidates[0].distance, 1.0f);
  EXPECT_EQ(r->candidates[1].id, c);
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{b, c, a}));
  auto all = window({{0, 0}}, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->exhausted);
  for (auto& cand : all->candidates) {
    if (cand.id != a) continue;
    const OpenedAtom opened = opened_with_content(cand);
    EXPECT_EQ(opened.kind, "fact");
    EXPECT_EQ(opened.text, "text of fact");
    EXPECT_EQ(opened.payload, parse_json(R"({"k": 1})"));
    EXPECT_EQ(opened.distance, 5.0f);
  }
}

TEST_F(SealedWindow, KindsPayloadFilterAndExpiry) {
  const int64_t past = unix_now_micros() - 1'000'000;
  const int64_t note = add({1, 0}, "note", R"({"tag": ["x", "y"], "n": 2})");
  const int64_t fact = add({2, 0}, "fact", R"({"tag": ["y"]})");
  add({0.5, 0}, "note", "{}", past);  // expired
  const int64_t later = add({3, 0}, "todo", R"({"tag": "x"})", unix_now_micros() + 3'600'000'000);
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{note, fact, later}));
  EXPECT_EQ(ids({{0, 0}, {"fact", "todo"}}), (std::vector<int64_t>{fact, later}));
  EXPECT_EQ(ids({{0, 0}, {"never-used"}}), std::vector<int64_t>{});
  EXPECT_EQ(ids({{0, 0}, {}, parse_json(R"({"tag": ["y"]})")}), (std::vector<int64_t>{note, fact}));
  // A filter nothing contains: no candidates, exhaustion judged by the search.
  auto none = window({{0, 0}, {}, parse_json(R"({"missing": 1})")}, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candidates.empty());
  EXPECT_FALSE(none->exhausted);
}

TEST_F(SealedWindow, SupersededAtomsReturnWhenTheirSuccessorGoes) {
  const int64_t old_atom = add({1, 0});
  const int64_t successor = add({2, 0}, "note", "{}", unix_now_micros() + 3'600'000'000);
  ASSERT_EQ(outcome(link(*engine_, "s", successor, old_atom, EdgeKind::Supersedes, 1.0f, nullptr)), "ok");
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{successor}));
  EXPECT_EQ(ids({{0, 0}, {}, std::nullopt, true}), (std::vector<int64_t>{old_atom, successor}));
  // The successor expires (written directly, as any SQL client could).
  ASSERT_EQ(run("UPDATE " + atom_table() + " SET expires_at = 1 WHERE id = " + std::to_string(successor)), "ok");
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{old_atom}));
}

TEST_F(SealedWindow, AnErasedKeyIsNeverACandidateEvenWhenTheCacheKnowsIt) {
  const int64_t a = add({1, 0});
  const int64_t b = add({2, 0});
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{a, b}));
  auto c = conn();
  auto bindings = read_key_bindings_for_ids(*c, region_id_, atom_table(), std::to_string(a));
  ASSERT_TRUE(bindings);
  {
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    std::vector<core::KeyBinding> keys;
    for (const auto& kb : *bindings) keys.push_back(core::KeyBinding{kb.atom_id, kb.key_slot, static_cast<int64_t>(kb.key_gen)});
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, keys));
  }
  EXPECT_EQ(cache(), nullptr);  // the erasure observer dropped the cache that knew the atom
  EXPECT_EQ(ids({{0, 0}}), (std::vector<int64_t>{b}));
}

TEST_F(SealedWindow, CosineZeroVectorsAndZeroQueriesGiveNoCandidatesButCountForExhaustion) {
  engine_.reset();
  auto e = engine();
  ASSERT_TRUE(e->create_encrypted_region("c", E(2, M::Cosine, "m")));
  AtomInput atom;
  atom.kind = "note";
  atom.text = "t";
  atom.embedding = std::vector<float>{0, 0};
  const int64_t zero = remember(*e, "c", atom, {}, nullptr).value();
  atom.embedding = std::vector<float>{1, 0};
  const int64_t unit = remember(*e, "c", atom, {}, nullptr).value();
  auto run_window = [&](std::vector<float> q, uint64_t w) {
    RegionHandle region = e->resolve_region("c").value();
    auto c = e->connect().value();
    EngineLockGuard guard = e->lock_engine();
    SealedWindowRequest request;
    request.query = q;
    return sealed_window_candidates(*e, region, request, *c, guard, w, CancelFlag());
  };
  auto r = run_window({1, 1}, 2);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(r->candidates[0].id, unit);
  EXPECT_FALSE(r->exhausted);  // two hits filled the window of two
  auto zq = run_window({0, 0}, 3);
  ASSERT_TRUE(zq) << outcome(zq);
  EXPECT_TRUE(zq->candidates.empty());
  EXPECT_TRUE(zq->exhausted);
  RegionHandle region = e->resolve_region("c").value();
  const SealedRegionCache* held = region_cache(*region.cache_slot);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->zero_vector_ids.contains(zero));
  EXPECT_FALSE(held->zero_vector_ids.contains(unit));
  e.reset();
}

// A cache of several stretches of rows (the rebuild copies and wipes the
// embeddings a stretch per pool index) holds the index a build from the
// same rows one by one gives, and exactly the zero vectors, wherever they
// fall among the stretches.
TEST_F(SealedWindow, ACacheOfManyStretchesHoldsTheRowsOneByOneBuildGives) {
  engine_.reset();
  auto e = engine();
  constexpr uint16_t kDim = 8;
  ASSERT_TRUE(e->create_encrypted_region("c", E(kDim, M::Cosine, "m")));
  std::mt19937 rng(0x57E7u);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<AtomInput> atoms(1300);
  for (size_t i = 0; i < atoms.size(); ++i) {
    atoms[i].kind = i % 3 == 0 ? "fact" : "note";
    atoms[i].text = "t" + std::to_string(i);
    std::vector<float> v(kDim, 0.0f);
    if (i % 131 != 7)
      for (float& x : v) x = value(rng);
    atoms[i].embedding = v;
  }
  const std::vector<int64_t> ids = remember_batch(*e, "c", atoms).value();
  RegionHandle region = e->resolve_region("c").value();
  {
    auto c = e->connect().value();
    EngineLockGuard guard = e->lock_engine();
    const std::vector<float> query(kDim, 0.5f);
    SealedWindowRequest request;
    request.query = query;
    auto r = sealed_window_candidates(*e, region, request, *c, guard, 4, CancelFlag());
    ASSERT_TRUE(r) << outcome(r);
  }
  const SealedRegionCache* held = region_cache(*region.cache_slot);
  ASSERT_NE(held, nullptr);
  std::vector<vector::AnnBuildRow> rows;
  std::set<int64_t> zero_ids;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const uint32_t kind_code = atoms[i].kind == "fact" ? 0 : 1;
    rows.push_back({orvex::ZeroizedFloats(*atoms[i].embedding), static_cast<uint64_t>(ids[i]), {kind_code}});
    if (i % 131 == 7) zero_ids.insert(ids[i]);
  }
  EXPECT_EQ(std::set<int64_t>(held->zero_vector_ids.begin(), held->zero_vector_ids.end()), zero_ids);
  auto one_by_one = vector::AnnIndex::build(std::move(rows), 1, ann_metric_tag(M::Cosine), kDim);
  ASSERT_TRUE(one_by_one);
  EXPECT_EQ(held->index.external_row_ids(), one_by_one->external_row_ids());
  for (int q = 0; q < 5; ++q) {
    std::vector<float> query(kDim);
    for (float& x : query) x = value(rng);
    auto got = held->index.search(query, atoms.size(), atoms.size(), {});
    auto want = one_by_one->search(query, atoms.size(), atoms.size(), {});
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want) << q;
  }
  e.reset();
}

TEST_F(SealedWindow, AWrongQueryDimensionFailsTheSearch) {
  add({1, 0});
  EXPECT_EQ(outcome(window({{1, 0, 0}}, 4)).rfind("sealed ANN search failed: ", 0), 0u);
}

// ---- the cache ----

TEST_F(SealedWindow, ACurrentCacheIsReusedAndAddedAtomsComeFromTheTail) {
  for (int i = 0; i < 8; ++i) add({float(i), 0});
  EXPECT_EQ(ids({{0, 0}}).size(), 8u);
  const SealedRegionCache* first = cache();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->segment_digest.has_value());
  // Adding an atom re-stamps the current cache; its search covers the atom
  // by the exact tail (8 / 4 = 2 ids may lie above the index).
  const int64_t added = add({-1, 0});
  EXPECT_EQ(ids({{-10, 0}}).front(), added);
  EXPECT_EQ(cache(), first);
  const int64_t again = add({-2, 0});
  EXPECT_EQ(ids({{-10, 0}}).front(), again);
  EXPECT_EQ(cache(), first);
  // A third would exceed a quarter of the index: rebuilt.
  const int64_t third = add({-3, 0});
  EXPECT_EQ(ids({{-10, 0}}).front(), third);
  EXPECT_NE(cache(), first);
  EXPECT_EQ(cache()->index.size(), 11u);
}

TEST_F(SealedWindow, APayloadUpdateOrADirectSqlChangeRetiresTheCache) {
  const int64_t a = add({1, 0}, "note", R"({"v": 1})");
  add({2, 0});
  EXPECT_EQ(ids({{0, 0}, {}, parse_json(R"({"v": 1})")}), (std::vector<int64_t>{a}));
  const SealedRegionCache* first = cache();
  ASSERT_EQ(outcome(update_atom_payload(*engine_, "s", a, parse_json(R"({"v": 2})"))), "ok");
  EXPECT_EQ(ids({{0, 0}, {}, parse_json(R"({"v": 1})")}), std::vector<int64_t>{});
  EXPECT_EQ(ids({{0, 0}, {}, parse_json(R"({"v": 2})")}), (std::vector<int64_t>{a}));
  const SealedRegionCache* second = cache();
  EXPECT_NE(second, nullptr);
  // A statement run on the database without the engine moves the table.
  ASSERT_EQ(run("UPDATE " + atom_table() + " SET kind = 'fact' WHERE id = " + std::to_string(a)), "ok");
  EXPECT_EQ(ids({{0, 0}, {"fact"}}), (std::vector<int64_t>{a}));
  EXPECT_NE(cache(), second);
}

TEST_F(SealedWindow, AnAddAfterADirectSqlChangeDoesNotRestampTheStaleCache) {
  std::vector<int64_t> notes;
  for (int i = 0; i < 8; ++i) notes.push_back(add({float(i), 0}));
  EXPECT_EQ(ids({{0, 0}}).size(), 8u);
  ASSERT_NE(cache(), nullptr);
  // The statement moves the table without the sealed write counter; the
  // engine's add that follows must not vouch for the cache made before it.
  ASSERT_EQ(run("UPDATE " + atom_table() + " SET kind = 'fact' WHERE id = " + std::to_string(notes[3])), "ok");
  const int64_t added = add({-1, 0});
  EXPECT_EQ(ids({{0, 0}, {"fact"}}), (std::vector<int64_t>{notes[3]}));
  EXPECT_EQ(ids({{-10, 0}}).front(), added);
  EXPECT_EQ(ids({{0, 0}, {"note"}}).size(), 8u);
  // An add on a current cache still keeps it.
  const SealedRegionCache* current = cache();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(ids({{-10, 0}}).front(), add({-2, 0}));
  EXPECT_EQ(cache(), current);
}

TEST_F(SealedWindow, ReuseBoundsOfTheTail) {
  auto build = [](uint64_t n, uint64_t first_id) {
    std::vector<vector::AnnBuildRow> rows;
    for (uint64_t i = 0; i < n; ++i) {
      vector::AnnBuildRow row;
      row.vector = orvex::ZeroizedFloats(std::vector<float>{float(i % 97), float(i / 97)});
      row.row_id = first_id + i;
      row.attributes = {0};
      rows.push_back(std::move(row));
    }
    auto cache = std::make_unique<SealedRegionCache>();
    auto index = vector::AnnIndex::build(std::move(rows), 1, 0, 2);
    EXPECT_TRUE(index);
    cache->index = std::move(*index);
    cache->write_counter = {3, 4};
    cache->table_state = {7, 9};
    return cache;
  };
  const SealedWriteCounter counter{3, 4};
  const AtomTableState state{7, 9};
  auto big = build(8192, 1);  // largest id 8192
  struct Case {
    int64_t high_water;
    bool reusable;
  };
  for (const Case& c : std::vector<Case>{{8192, true}, {8192 + 2048, true}, {8192 + 2049, false}, {-5, true}})
    EXPECT_EQ(cache_is_reusable(*big, counter, state, c.high_water), c.reusable) << c.high_water;
  EXPECT_FALSE(cache_is_reusable(*big, {3, 5}, state, 8192));
  EXPECT_FALSE(cache_is_reusable(*big, {4, 4}, state, 8192));
  EXPECT_FALSE(cache_is_reusable(*big, counter, {7, 10}, 8192));
  EXPECT_FALSE(cache_is_reusable(*big, counter, {8, 9}, 8192));
  auto small = build(39, 1);  // largest id 39, a quarter is 9
  EXPECT_TRUE(cache_is_reusable(*small, counter, state, 39 + 9));
  EXPECT_FALSE(cache_is_reusable(*small, counter, state, 39 + 10));
}

TEST_F(SealedWindow, AMissingAtomTableFailsBeforeAnyScan) {
  add({1, 0});
  auto c = conn();
  EXPECT_EQ(outcome(atom_table_snapshot_state(*db_, "memory_atoms_d9_l2_enc")),
            "atom table 'memory_atoms_d9_l2_enc' is missing");
  auto scan = scan_sealed_rows(*c, *db_, *handle().atom_wrap_key, "memory_atoms_d9_l2_enc", region_id_, std::nullopt,
                               nullptr);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->empty());
}

TEST_F(SealedWindow, ACancelledWindowIsInterrupted) {
  add({1, 0});
  RegionHandle region = handle();
  auto c = engine_->connect().value();
  EngineLockGuard guard = engine_->lock_engine();
  SealedWindowRequest request;
  const std::vector<float> q{0, 0};
  request.query = q;
  CancelFlag cancel = CancelFlag::make();
  cancel.cancel();
  auto r = sealed_window_candidates(*engine_, region, request, *c, guard, 4, cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(MemoryErrorKind::Storage));
}

TEST_F(SealedWindow, RowsWithABadStoredFlagEndTheScan) {
  add({1, 0});
  ASSERT_EQ(run("UPDATE " + atom_table() + " SET immutable = 2"), "ok");
  EXPECT_EQ(outcome(window({{0, 0}}, 4)), "stored boolean must be INTEGER 0 or 1, got Integer(2)");
}

}  // namespace
}  // namespace dz::mem::testing

namespace dz::mem::testing {
namespace {

TEST_F(SealedWindow, WindowsWiderThanOneStatementsIdList) {
  std::vector<AtomInput> atoms(4200);
  for (size_t i = 0; i < atoms.size(); ++i) {
    atoms[i].kind = "note";
    atoms[i].text = "t";
    atoms[i].embedding = std::vector<float>{float(i % 61), float(i / 61)};
  }
  auto stored = remember_batch(*engine_, "s", atoms);
  ASSERT_TRUE(stored) << outcome(stored);
  const int64_t last = stored->back(), before_last = (*stored)[stored->size() - 2];
  ASSERT_EQ(outcome(link(*engine_, "s", before_last, last, EdgeKind::Supersedes, 1.0f, nullptr)), "ok");
  auto r = window({{0, 0}}, 5000);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_TRUE(r->exhausted);
  EXPECT_EQ(r->candidates.size(), 4199u);
  for (const auto& c : r->candidates) EXPECT_NE(c.id, last);
}

}  // namespace
}  // namespace dz::mem::testing

namespace dz::mem::testing {
namespace {

// Runs once, at the window's first reading of the clock (after its search
// when supersession is not asked for and there is no tail).
std::function<void()> g_between;
int64_t clock_with_interruption() {
  if (auto f = std::exchange(g_between, nullptr)) f();
  return 1'700'000'000'000'000;
}

class SealedWindowRaces : public SealedWindow {
 protected:
  void TearDown() override {
    set_clock_for_testing(nullptr);
    g_between = nullptr;
    SealedWindow::TearDown();
  }
  Probe probe() const { return Probe{{0, 0}, {}, std::nullopt, true}; }
};

TEST_F(SealedWindowRaces, ACommitDuringTheRecallDropsTheCacheAndAsksForARetry) {
  const int64_t a = add({1, 0});
  add({2, 0});
  ASSERT_EQ(ids(probe()).size(), 2u);
  g_between = [&] { ASSERT_EQ(run("UPDATE " + atom_table() + " SET score = 0.5 WHERE id = " + std::to_string(a)), "ok"); };
  set_clock_for_testing(clock_with_interruption);
  EXPECT_EQ(outcome(window(probe(), 10)),
            "atom table '" + atom_table() + "' changed during sealed recall; retry");
  EXPECT_EQ(cache(), nullptr);
  EXPECT_EQ(ids(probe()).size(), 2u);
}

TEST_F(SealedWindowRaces, ACacheDroppedBetweenRankingAndMaterialisationAsksForARetry) {
  add({1, 0});
  ASSERT_EQ(ids(probe()).size(), 1u);
  g_between = [&] { drop_cache(); };
  set_clock_for_testing(clock_with_interruption);
  EXPECT_EQ(outcome(window(probe(), 10)),
            "atom table '" + atom_table() + "' changed between sealed ranking and materialization; retry");
  EXPECT_EQ(ids(probe()).size(), 1u);
}

TEST_F(SealedWindowRaces, AReadBudgetSmallerThanOneHitFailsTheWindow) {
  add({1, 0}, "note", R"({"long": "0123456789012345678901234567890123456789"})");
  ASSERT_EQ(ids(probe()).size(), 1u);
  auto budget = std::make_shared<ReadLimitBudget>();
  budget->per_value_limit = 16;
  budget->remaining = 1 << 20;
  ReadLimitScope scope(ReadLimitKind::RowsRead, budget);
  auto r = window(probe(), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(MemoryErrorKind::ReadLimitExceeded)) << r.error().display();
}

}  // namespace
}  // namespace dz::mem::testing
