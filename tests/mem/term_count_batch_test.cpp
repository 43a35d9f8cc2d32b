// Counting many texts at once on the pool keeps exactly what counting them
// one by one keeps: the same word numbers, slices and per-text counts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mem/recall/term_count_cache.hpp"

namespace dz::mem {
namespace {

// Every text's counts for every cached word, as a pool receives them.
std::vector<std::vector<std::pair<uint32_t, uint32_t>>> all_counts(const TermCountCache& cache,
                                                                   std::span<const CachedTextTerms> texts) {
  std::vector<std::optional<uint32_t>> numbers;
  for (uint32_t n = 0; n < cache.words_by_number().size(); ++n) numbers.push_back(n);
  PoolTermCounts pool;
  for (const CachedTextTerms& t : texts) cache.count(t, numbers, pool);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> out;
  for (size_t i = 0; i < pool.size(); ++i) {
    auto e = pool.entries(i);
    out.emplace_back(e.begin(), e.end());
    out.back().emplace_back(UINT32_MAX, pool.words(i));
  }
  return out;
}

bool same(const CachedTextTerms& a, const CachedTextTerms& b) {
  return a.words == b.words && a.first == b.first && a.distinct == b.distinct;
}

// Seeded texts of repeated, mixed-case and non-ASCII words (empty texts and
// texts with no word too), counted after some texts already in the cache,
// in sizes on both sides of the pool's run of texts.
TEST(TermCountBatchTest, CountsAsTextByText) {
  const char* const words[] = {"apple", "Apple", "pie", "don't", "straße", "STRASSE", "ΟΔΟΣ",  "οδος", "3.14",
                               "x86",   "日本",  "café", "Café", "o'clock", "--",     "!",     "memory-agent",
                               "a_very_long_word_beyond_short_strings"};
  std::mt19937_64 rng(5150);
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 40; n > 0; --n) {
      t += words[rng() % std::size(words)];
      t += (rng() % 5 == 0) ? ", " : " ";
    }
    return t;
  };
  for (size_t n : {0, 1, 63, 64, 65, 200, 1000}) {
    SCOPED_TRACE("texts " + std::to_string(n));
    std::vector<std::string> before(rng() % 5);
    for (auto& t : before) t = text();
    std::vector<std::string> texts(n);
    for (auto& t : texts) t = text();
    std::vector<std::string_view> views(texts.begin(), texts.end());

    TermCountCache serial;
    TermCountCache batch;
    for (const std::string& t : before) ASSERT_TRUE(same(serial.add(t), batch.add(t)));
    std::vector<CachedTextTerms> one_by_one;
    for (const std::string& t : texts) one_by_one.push_back(serial.add(t));
    std::optional<std::vector<CachedTextTerms>> all = batch.add_all(views, CancelFlag());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(same((*all)[i], one_by_one[i])) << i << ": " << texts[i];
    EXPECT_EQ(batch.words_by_number(), serial.words_by_number());
    EXPECT_EQ(all_counts(batch, *all), all_counts(serial, one_by_one));
    // Later texts continue from the same place.
    EXPECT_TRUE(same(batch.add("pie apple zebra"), serial.add("pie apple zebra")));
  }
}

TEST(TermCountBatchTest, CancelledKeepsNothing) {
  TermCountCache cache;
  const CachedTextTerms first = cache.add("apple pie");
  CancelFlag tripped = CancelFlag::make();
  tripped.cancel();
  std::vector<std::string> texts(300, "pear plum pear");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  EXPECT_FALSE(cache.add_all(views, tripped));
  EXPECT_EQ(cache.words_by_number(), (std::vector<std::string_view>{"apple", "pie"}));
  const CachedTextTerms next = cache.add("plum");
  EXPECT_EQ(next.first, first.first + first.distinct);
}

}  // namespace
}  // namespace dz::mem
