// The sealed window's widening, on a fake window: it grows until it holds
// the wanted count or the index reports itself exhausted, then orders, cuts
// and keyword-scores what came back.
#include <gtest/gtest.h>

#include <limits>

#include "mem/recall/sealed_window_dispatch.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"

namespace dz::mem {
namespace {

// A window over `atoms` ids 1..n with distance = id / 10, except that ids
// listed as unmeasured have none. It returns them in reverse order to show
// that the dispatch sorts.
struct FakeWindow {
  uint64_t atoms = 0;
  std::vector<int64_t> unmeasured;
  std::vector<uint64_t> windows;
  // Drops everything beyond this many, as a filter-heavy search would.
  uint64_t found_cap = std::numeric_limits<uint64_t>::max();
  bool never_exhausted = false;

  Result<SealedWindowResult, MemoryError> operator()(uint64_t window) {
    windows.push_back(window);
    SealedWindowResult r;
    const uint64_t searched = std::min<uint64_t>(window, atoms);
    const uint64_t n = std::min(searched, found_cap);
    for (uint64_t i = n; i >= 1; --i) {
      SealedRow row;
      row.id = static_cast<int64_t>(i);
      row.text = i % 2 ? "apple pie" : "pear";
      r.tail.push_back(SealedTailMemo::share(std::move(row)));
      SealedCandidate c;
      c.id = static_cast<int64_t>(i);
      c.tail = r.tail.back().get();
      if (std::find(unmeasured.begin(), unmeasured.end(), c.id) == unmeasured.end()) {
        c.distance = static_cast<float>(i) / 10.0f;
      }
      r.candidates.push_back(c);
    }
    r.exhausted = !never_exhausted && searched < window;
    return r;
  }
};

std::vector<int64_t> ids_of(const SealedPool& pool) {
  std::vector<int64_t> out;
  for (const auto& c : pool.candidates) out.push_back(c.id);
  return out;
}

TEST(SealedWindowDispatchTest, WidensUntilEnoughOrExhausted) {
  struct Case {
    const char* name;
    uint64_t k, wanted, atoms, cap;
    std::vector<uint64_t> windows;
    size_t returned;
  } cases[] = {
      {"first window suffices", 10, 4096, 10000, UINT64_MAX, {4096}, 4096},
      {"exhausted at once", 10, 4096, 30, UINT64_MAX, {4096}, 30},
      {"filters thin it: doubles", 10, 100, 1000, 40, {100, 200, 400, 800, 1600}, 40},
      {"8k beats the wanted count", 100, 64, 1000, UINT64_MAX, {800}, 64},
      {"never below 64", 1, 2, 1000, UINT64_MAX, {64}, 2},
  };
  for (const auto& c : cases) {
    FakeWindow w{c.atoms, {}, {}, c.cap};
    RecallQuery q = RecallQuery::standard(std::nullopt, c.k);
    auto got = sealed_window_dispatch(q, c.wanted, std::ref(w), CancelFlag());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(w.windows, c.windows) << c.name;
    EXPECT_EQ(got->candidates.size(), c.returned) << c.name;
  }
}

TEST(SealedWindowDispatchTest, HugeWindowsSaturateAndStop) {
  FakeWindow w{5, {}, {}, 0, true};
  RecallQuery q = RecallQuery::standard(std::nullopt, uint64_t{1} << 62);
  auto got = sealed_window_dispatch(q, UINT64_MAX, std::ref(w), CancelFlag());
  ASSERT_TRUE(got);
  EXPECT_EQ(w.windows, (std::vector<uint64_t>{UINT64_MAX}));
  FakeWindow doubling{5, {}, {}, 0, true};
  got = sealed_window_dispatch(RecallQuery::standard(std::nullopt, 1), uint64_t{1} << 63, std::ref(doubling),
                               CancelFlag());
  ASSERT_TRUE(got);
  EXPECT_EQ(doubling.windows, (std::vector<uint64_t>{uint64_t{1} << 63, UINT64_MAX}));
}

TEST(SealedWindowDispatchTest, OrdersCutsAndScores) {
  FakeWindow w{6, {2, 5}};
  RecallQuery q = RecallQuery::standard("Apple", 1);
  auto got = sealed_window_dispatch(q, 5, std::ref(w), CancelFlag());
  ASSERT_TRUE(got);
  // Measured by distance, then unmeasured by id; the sixth is cut.
  EXPECT_EQ(ids_of(*got), (std::vector<int64_t>{1, 3, 4, 6, 2}));
  for (const auto& c : got->candidates) {
    EXPECT_EQ(c.keyword_score > 0.0f, c.id % 2 == 1) << c.id;
  }
  // Without text nothing is scored.
  FakeWindow plain{6};
  auto unscored = sealed_window_dispatch(RecallQuery::standard(std::nullopt, 1), 6, std::ref(plain), CancelFlag());
  for (const auto& c : unscored->candidates) EXPECT_EQ(c.keyword_score, 0.0f);
}

TEST(SealedWindowDispatchTest, ErrorsAndCancellation) {
  auto failing = [](uint64_t) -> Result<SealedWindowResult, MemoryError> {
    return fail(MemoryError::invalid_data("atom table 'x' changed during sealed recall; retry"));
  };
  EXPECT_EQ(sealed_window_dispatch(RecallQuery::standard(std::nullopt, 1), 5, failing, CancelFlag()).error().display(),
            "atom table 'x' changed during sealed recall; retry");
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  FakeWindow w{3};
  auto got = sealed_window_dispatch(RecallQuery::standard(std::nullopt, 1), 5, std::ref(w), tripped);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_interrupted());
}

}  // namespace
}  // namespace dz::mem
