// The rows above a reused sealed index that earlier searches unsealed are
// kept with the cache: a seeded run of remembers (some already expired, of
// several kinds), recalls with kind filters, forgets and a reopen, where
// every window must equal the same window over the same cache with nothing
// remembered (every row above the index unsealed again), while it unseals
// only the rows added since the previous window. A forgotten atom's content
// is gone from memory at once, also when it was only a remembered tail row.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "live_buffer_registry.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "sealed_fixture.hpp"

namespace dz::mem::testing {
namespace {

struct Seen {
  int64_t id;
  std::optional<float> distance;
  std::string kind, text;
  json::JsonValue payload;
  bool operator==(const Seen&) const = default;
};

class SealedTailMemoTest : public SealedTest {
 protected:
  void SetUp() override {
    SealedTest::SetUp();
    open_region(3, EmbeddingMetric::L2);
  }

  // The window in recall's order with the candidates' content, and the rows
  // it unsealed.
  std::pair<std::vector<Seen>, uint64_t> seen(const Probe& probe, uint64_t size) {
    const uint64_t before = sealed_rows_unsealed();
    auto r = window(probe, size);
    EXPECT_TRUE(r) << outcome(r);
    const uint64_t unsealed = sealed_rows_unsealed() - before;
    if (!r) return {{}, unsealed};
    sort_sealed_candidates(r->candidates);
    std::vector<Seen> out;
    for (const SealedCandidate& c : r->candidates) {
      OpenedAtom opened = opened_with_content(c);
      out.push_back({opened.id, opened.distance, opened.kind, opened.text, opened.payload});
    }
    return {std::move(out), unsealed};
  }

  // Puts the held cache's index and atoms into a new cache that remembers
  // no tail rows; the old one (and what it remembered) is destroyed.
  const SealedRegionCache* without_memo() {
    SealedCacheSlot& slot = *handle().cache_slot;
    std::unique_ptr<SealedAnnCache> taken = slot.take();
    auto* old = dynamic_cast<SealedRegionCache*>(taken.get());
    if (old == nullptr) return nullptr;
    auto fresh = std::make_unique<SealedRegionCache>();
    fresh->index = std::move(old->index);
    fresh->segment_digest = old->segment_digest;
    fresh->refusal = old->refusal;
    fresh->kind_codes = old->kind_codes;
    fresh->store = old->store;
    fresh->zero_vector_ids = old->zero_vector_ids;
    fresh->write_counter = old->write_counter;
    fresh->table_state = old->table_state;
    taken.reset();
    const SealedRegionCache* out = fresh.get();
    std::unique_lock lock(slot.mu);
    slot.cache = std::move(fresh);
    return out;
  }
};

TEST_F(SealedTailMemoTest, WindowsEqualAFreshTailScanAndUnsealOnlyNewRows) {
  const uint32_t seed = 0x7A11u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const char* const kinds[] = {"note", "fact", "plan"};
  const int64_t hour = 3'600'000'000;
  std::set<int64_t> live;
  auto add_one = [&] {
    std::vector<float> v{float(pick(21) - 10), float(pick(21) - 10), float(pick(21) - 10)};
    const int e = pick(5);
    std::optional<int64_t> expires;
    if (e == 0) expires = unix_now_micros() - hour;
    if (e == 1) expires = unix_now_micros() + hour;
    const int64_t id = add(v, kinds[pick(3)], "{\"t\": " + std::to_string(pick(4)) + "}", expires);
    live.insert(id);
  };
  for (int i = 0; i < 120; ++i) add_one();

  int added_since_window = 0;
  int reused_windows = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int action = pick(20);
    if (action < 12) {
      const int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) add_one();
      added_since_window += n;
      continue;
    }
    if (action == 12 && !live.empty()) {
      // Forget an atom, preferably one above the index, by a unique text.
      auto it = live.end();
      std::advance(it, -1 - pick(std::min<int>(4, static_cast<int>(live.size()))));
      const int64_t gone = *it;
      ASSERT_TRUE(forget(*engine_, "s", std::vector<int64_t>{gone}, false));
      live.erase(gone);
      // A cache that held its content, indexed or remembered, is gone.
      if (const SealedRegionCache* c = cache()) EXPECT_FALSE(c->indexes_atom(gone));
      auto [after, unsealed] = seen({{0, 0, 0}}, 1000);
      for (const Seen& s : after) EXPECT_NE(s.id, gone);
      added_since_window = 0;
      continue;
    }
    if (action == 13) {
      reopen_all();
      added_since_window = 0;
      continue;
    }
    Probe probe{{float(pick(21) - 10), float(pick(21) - 10), float(pick(21) - 10)}, {}, std::nullopt};
    if (const int k = pick(4); k > 0) probe.kinds = {kinds[k - 1]};
    if (pick(3) == 0) probe.kinds.push_back(kinds[pick(3)]);
    const uint64_t size = std::vector<uint64_t>{3, 10, 1000}[pick(3)];

    const SealedRegionCache* held = cache();
    auto [with_memo, unsealed] = seen(probe, size);
    const SealedRegionCache* now = cache();
    ASSERT_NE(now, nullptr);
    if (now == held) {
      ++reused_windows;
      EXPECT_EQ(unsealed, static_cast<uint64_t>(added_since_window));
    }
    const int64_t top = static_cast<int64_t>(now->index.max_row_id());
    const uint64_t above = static_cast<uint64_t>(std::count_if(live.begin(), live.end(), [&](int64_t id) { return id > top; }));
    ASSERT_NE(without_memo(), nullptr);
    auto [fresh, fresh_unsealed] = seen(probe, size);
    EXPECT_EQ(fresh_unsealed, above);
    EXPECT_EQ(with_memo, fresh);
    // The next window reuses the memo this one filled.
    added_since_window = 0;
  }
  EXPECT_GE(reused_windows, 10);
}

TEST_F(SealedTailMemoTest, AForgottenTailRowLeavesNoContentInMemory) {
  for (int i = 0; i < 16; ++i) add({float(i), 0, 0});
  ASSERT_EQ(ids({{0, 0, 0}}).size(), 16u);
  const SealedRegionCache* first = cache();
  const int64_t secret = add({-1, 0, 0}, "needle-3f7a");
  EXPECT_EQ(ids({{-1, 0, 0}}).front(), secret);
  ASSERT_EQ(cache(), first);
  ASSERT_TRUE(first->tail_memo.holds(secret));
  EXPECT_TRUE(live_buffers_hold("needle-3f7a"));
  ASSERT_TRUE(forget(*engine_, "s", std::vector<int64_t>{secret}, false));
  EXPECT_EQ(cache(), nullptr);
  EXPECT_FALSE(live_buffers_hold("needle-3f7a"));
  const std::vector<int64_t> after = ids({{-1, 0, 0}});
  EXPECT_EQ(std::count(after.begin(), after.end(), secret), 0);
}

}  // namespace
}  // namespace dz::mem::testing
