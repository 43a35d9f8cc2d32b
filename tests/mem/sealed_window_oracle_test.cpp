// The sealed window against brute force: a seeded run of remembers, key
// erasures, payload updates, statements run directly on the atom table,
// supersession links, persists and reopens through two engines of one
// database; after each step the window (reused, loaded, rebuilt, with or
// without a tail) must return exactly the live, unexpired, unsuperseded
// atoms that pass the request's kinds and payload filter, with their exact
// distances (a window wider than the region is exhaustive). A plaintext twin
// region goes through the same steps, and recall's candidate pool over it
// names the same atoms at the same distances.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "mem/atoms/clock.hpp"
#include "mem/recall/candidates.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/ann_invalidation.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "sealed_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

struct ModelAtom {
  std::vector<float> vec;
  std::string kind;
  int t = 0;  // payload {"t": t}
  std::optional<int64_t> expires_at;
};

class SealedWindowOracle : public SealedTest, public ::testing::WithParamInterface<M> {};

std::optional<double> oracle_distance(const std::vector<float>& q, const std::vector<float>& r, M metric) {
  double dot = 0, qq = 0, rr = 0, sq = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += double(q[i]) * r[i];
    qq += double(q[i]) * q[i];
    rr += double(r[i]) * r[i];
    sq += (double(q[i]) - r[i]) * (double(q[i]) - r[i]);
  }
  if (metric == M::L2) return std::sqrt(sq);
  if (metric == M::Inner) return -dot;
  if (qq == 0 || rr == 0) return std::nullopt;
  return 1.0 - dot / (std::sqrt(qq) * std::sqrt(rr));
}

TEST_P(SealedWindowOracle, WindowEqualsBruteForce) {
  const M metric = GetParam();
  const uint32_t seed = 0x5EA1u + static_cast<uint32_t>(metric);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  open_region(3, metric);
  ASSERT_TRUE(engine_->create_region("p", E(3, metric, "m")));
  std::shared_ptr<MemoryEngine> second;
  auto attach_second = [&] {
    second = engine();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->attach_existing_region("s", E(3, metric, "m"), CancelFlag(), false));
    ASSERT_TRUE(second->attach_existing_region("p", E(3, metric, "m"), CancelFlag(), false));
  };
  attach_second();
  std::map<int64_t, int64_t> twin;  // sealed id -> its plaintext twin's id
  std::map<int64_t, int64_t> sealed_of;

  const int64_t now = unix_now_micros();
  const int64_t hour = 3'600'000'000;
  const char* kinds[] = {"a", "b", "c"};
  std::map<int64_t, ModelAtom> live;
  std::set<std::pair<int64_t, int64_t>> supersedes;  // (src, dst)
  auto random_vec = [&] {
    std::vector<float> v(3);
    const bool zero = pick(12) == 0;
    for (float& x : v) x = zero ? 0.0f : float(pick(7) - 3);
    return v;
  };
  auto random_live = [&]() -> std::optional<int64_t> {
    if (live.empty()) return std::nullopt;
    auto it = live.begin();
    std::advance(it, pick(static_cast<int>(live.size())));
    return it->first;
  };
  auto unexpired = [&](const ModelAtom& a) { return !a.expires_at || *a.expires_at > unix_now_micros(); };

  int loaded = 0, with_tail = 0;  // the roads the run took
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    MemoryEngine* through = pick(2) == 0 ? engine_.get() : second.get();
    const int op = pick(100);
    if (op < 55 || live.empty()) {
      ModelAtom a{random_vec(), kinds[pick(3)], pick(3), std::nullopt};
      const int e = pick(10);
      if (e == 0) a.expires_at = now - hour;
      if (e == 1) a.expires_at = now + hour;
      const int64_t id = add(a.vec, a.kind, "{\"t\": " + std::to_string(a.t) + "}", a.expires_at, through);
      ASSERT_GT(id, 0);
      live[id] = a;
      AtomInput plain;
      plain.kind = a.kind;
      plain.text = "text of " + a.kind;
      plain.embedding = a.vec;
      plain.payload = parse_json("{\"t\": " + std::to_string(a.t) + "}");
      plain.expires_at = a.expires_at;
      auto twin_id = remember(*through, "p", plain, {}, nullptr);
      ASSERT_TRUE(twin_id) << outcome(twin_id);
      twin[id] = *twin_id;
      sealed_of[*twin_id] = id;
    } else if (op < 65) {  // erase one atom as forgetting does
      const int64_t id = *random_live();
      {
        RegionHandle region = handle(through);
        auto c = through->connect().value();
        EngineLockGuard guard = through->lock_engine();
        ASSERT_EQ(outcome(invalidate_sealed_ann_segment(*through, *c, region, guard)), "ok");
        auto bindings = read_key_bindings_for_ids(*c, region_id_, atom_table(), std::to_string(id)).value();
        std::vector<core::KeyBinding> keys;
        for (const auto& b : bindings) keys.push_back(core::KeyBinding{b.atom_id, b.key_slot, int64_t(b.key_gen)});
        core::CallerContext ctx = guard.context();
        ASSERT_TRUE(db_->tombstone_atom_keys(ctx, keys));
        ASSERT_TRUE(c->execute("DELETE FROM memory_edges WHERE src_id = " + std::to_string(id) +
                               " OR dst_id = " + std::to_string(id)));
        ASSERT_TRUE(c->execute("DELETE FROM " + atom_table() + " WHERE id = " + std::to_string(id)));
      }
      live.erase(id);
      // The twin is forgotten through the engine, after the lock is let go.
      ASSERT_TRUE(forget(*through, "p", std::vector<int64_t>{twin.at(id)}, false));
      std::erase_if(supersedes, [&](const auto& e) { return e.first == id || e.second == id; });
    } else if (op < 75) {
      const int64_t id = *random_live();
      const int t = pick(3);
      auto updated = update_atom_payload(*through, "s", id, parse_json("{\"t\": " + std::to_string(t) + "}"));
      auto twin_updated =
          update_atom_payload(*through, "p", twin.at(id), parse_json("{\"t\": " + std::to_string(t) + "}"));
      if (unexpired(live[id])) {
        ASSERT_EQ(outcome(updated), "ok");
        ASSERT_EQ(outcome(twin_updated), "ok");
        live[id].t = t;
      } else {
        EXPECT_EQ(outcome(updated), "atom " + std::to_string(id) + " is not live and mutable in region 's'");
        EXPECT_EQ(outcome(twin_updated), "atom " + std::to_string(twin.at(id)) + " is not live and mutable in region 'p'");
      }
    } else if (op < 82) {  // a statement run on the database behind the engine
      const int64_t id = *random_live();
      const int e = pick(3);
      std::optional<int64_t> exp = e == 0 ? std::optional<int64_t>(now - hour)
                                   : e == 1 ? std::optional<int64_t>(now + hour) : std::nullopt;
      auto c = conn();
      const std::array<sql::Value, 2> params{exp ? sql::Value::timestamp(*exp) : sql::Value::null(),
                                             sql::Value::integer(id)};
      ASSERT_TRUE(c->execute_prepared("UPDATE " + atom_table() + " SET expires_at = $1 WHERE id = $2", params));
      const std::array<sql::Value, 2> twin_params{params[0], sql::Value::integer(twin.at(id))};
      ASSERT_TRUE(c->execute_prepared("UPDATE " + engine_->resolve_region("p").value().atom_table + " SET expires_at = $1 WHERE id = $2",
                                      twin_params));
      live[id].expires_at = exp;
    } else if (op < 90 && live.size() >= 2) {
      const int64_t src = *random_live(), dst = *random_live();
      if (src == dst) continue;
      const bool linked = link(*through, "s", src, dst, EdgeKind::Supersedes, 1.0f, nullptr).has_value();
      const bool twin_linked =
          link(*through, "p", twin.at(src), twin.at(dst), EdgeKind::Supersedes, 1.0f, nullptr).has_value();
      EXPECT_EQ(linked, twin_linked);
      if (linked) supersedes.insert({src, dst});
    } else if (op < 96) {
      auto m = persist(through);
      size_t keyed = live.size();
      if (keyed == 0) {
        EXPECT_EQ(outcome(m), "nothing to persist: the sealed region has no live atoms");
      } else {
        ASSERT_TRUE(m) << outcome(m);
        EXPECT_EQ(m->n, keyed);
      }
    } else {
      second.reset();
      reopen_all();
      ASSERT_TRUE(engine_->attach_existing_region("p", E(3, metric, "m"), CancelFlag(), false));
      attach_second();
    }

    // One probe per step, with the cache reused, dropped (load or rebuild,
    // no tail) or dropped with its segment removed (rebuild only).
    Probe probe;
    probe.query = random_vec();
    for (const char* k : kinds)
      if (pick(3) == 0) probe.kinds.push_back(k);
    const int filter_t = pick(4) - 1;
    if (filter_t >= 0) probe.filter = parse_json("{\"t\": " + std::to_string(filter_t) + "}");
    probe.include_superseded = pick(4) == 0;
    MemoryEngine* asking = pick(2) == 0 ? engine_.get() : second.get();
    const int mode = pick(3);
    if (mode >= 1) drop_cache(asking);
    if (mode == 2) {
      RegionHandle region = handle(asking);
      auto c = asking->connect().value();
      EngineLockGuard guard = asking->lock_engine();
      ASSERT_EQ(outcome(invalidate_sealed_ann_segment(*asking, *c, region, guard)), "ok");
    }

    std::map<int64_t, double> want;
    for (const auto& [id, a] : live) {
      if (!unexpired(a)) continue;
      if (!probe.kinds.empty() &&
          std::find(probe.kinds.begin(), probe.kinds.end(), a.kind) == probe.kinds.end())
        continue;
      if (filter_t >= 0 && a.t != filter_t) continue;
      if (!probe.include_superseded) {
        bool superseded = false;
        for (const auto& [src, dst] : supersedes)
          if (dst == id && live.contains(src) && unexpired(live.at(src))) superseded = true;
        if (superseded) continue;
      }
      std::optional<double> d = oracle_distance(probe.query, a.vec, metric);
      if (d) want[id] = *d;
    }

    auto got = window(probe, 1000, asking);
    ASSERT_TRUE(got) << outcome(got);
    if (const SealedRegionCache* held = cache(asking)) {
      if (held->segment_digest) ++loaded;
      if (!live.empty() && held->index.max_row_id() < uint64_t(live.rbegin()->first)) ++with_tail;
    }
    EXPECT_TRUE(got->exhausted);
    std::map<int64_t, double> have;
    for (auto& c : got->candidates) {
      ASSERT_TRUE(c.distance);
      have[c.id] = *c.distance;
      const ModelAtom& a = live.at(c.id);
      const OpenedAtom opened = opened_with_content(c);
      EXPECT_EQ(opened.kind, a.kind);
      EXPECT_EQ(opened.payload, parse_json("{\"t\": " + std::to_string(a.t) + "}"));
    }
    ASSERT_EQ(have.size(), want.size()) << "mode " << mode;
    for (const auto& [id, d] : want) {
      ASSERT_TRUE(have.contains(id)) << "missing atom " << id << " mode " << mode;
      EXPECT_NEAR(have[id], d, 1e-4 * std::max(1.0, std::abs(d))) << id;
    }

    // The plaintext twin: recall's candidate pool over it names the same
    // atoms (no unmeasured one) at the same distances.
    RecallQuery plain = RecallQuery::standard(std::nullopt, 1000);
    plain.embedding = probe.query;
    plain.kinds = probe.kinds;
    plain.payload_filter = probe.filter;
    plain.include_superseded = probe.include_superseded;
    const RegionHandle p_region = asking->resolve_region("p").value();
    auto statement = build_candidate_statement(p_region, plain, probe.query, unix_now_micros());
    ASSERT_TRUE(statement) << outcome(statement);
    auto pool = fetch_recall_candidates(*asking, "p", p_region, *statement, CancelFlag());
    ASSERT_TRUE(pool) << outcome(pool);
    std::map<int64_t, double> twin_have;
    for (const auto& c : pool->candidates) {
      ASSERT_TRUE(c.distance) << "twin atom " << c.id;
      ASSERT_TRUE(sealed_of.contains(c.id)) << "twin atom " << c.id;
      twin_have[sealed_of.at(c.id)] = *c.distance;
    }
    ASSERT_EQ(twin_have.size(), have.size()) << "mode " << mode;
    for (const auto& [id, d] : have) {
      ASSERT_TRUE(twin_have.contains(id)) << "twin lacks atom " << id;
      EXPECT_NEAR(twin_have[id], d, 1e-4 * std::max(1.0, std::abs(d))) << id;
    }
  }
  EXPECT_GT(loaded, 3);
  EXPECT_GT(with_tail, 3);
  second.reset();
}

INSTANTIATE_TEST_SUITE_P(Metrics, SealedWindowOracle, ::testing::Values(M::L2, M::Cosine, M::Inner),
                         [](const auto& info) { return std::string(metric_name(info.param)); });

}  // namespace
}  // namespace dz::mem::testing
