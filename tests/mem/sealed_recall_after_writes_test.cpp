// Recalls of an encrypted region right after writes: whatever the region's
// cache keeps of its opened atoms between recalls must follow every commit.
// A seeded run interleaves remembers, payload updates, forgets, evictions,
// re-embeds and recalls. Every recall (hits, order, scores to the bit, or
// its error) must equal the same recall over the same index with nothing
// kept of the atoms added since it was built, and its hits and their
// content must equal those of the same recall through a fresh engine,
// whose cache opens the stored atoms afresh, and, for the last ones, of the
// database opened again. A recall after nothing but remembers that
// keeps the region's index unseals only the atoms they added; a forgotten or evicted atom's text is in no live buffer
// once the forget returns.
#include <chrono>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "live_buffer_registry.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/recall/recall.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem_fixture.hpp"
#include "random_words.hpp"

namespace dz::mem::testing {
namespace {

constexpr uint64_t kDim = 16;
// Each hit's id, text and payload, with its relevance and distance to the
// bit when `scores`; or the recall's error.
template <class R>
std::vector<std::string> recall_lines(const R& hits, bool scores = true) {
  if (!hits) return {"error: " + hits.error().display()};
  std::vector<std::string> out;
  for (const AtomHit& h : *hits) {
    const std::string content = fmt::format("{} {} {}", h.id, h.text, render_json(h.payload).value_or("?"));
    out.push_back(scores ? fmt::format("{} {:a} {:a}", content, h.relevance.value_or(-1.0f), h.distance.value_or(-1.0f))
                         : content);
  }
  return out;
}

std::vector<std::string> without_scores(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line.substr(0, line.rfind(' ', line.rfind(' ') - 1)));
  return out;
}

class SealedRecallAfterWrites : public MemTest {
 protected:
  const int64_t anchor_micros_ =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      3'600'000'000;

  // Recency is scored against one fixed anchor, so recalls made at
  // different times (and across a reopen) compare to the bit.
  RecallQuery query(const std::string& text) const {
    RecallQuery q = RecallQuery::standard(text, 10);
    q.as_of_micros = anchor_micros_;
    return q;
  }

  std::vector<std::string> warm_lines(const std::string& text) { return recall_lines(recall(*engine_, "e", query(text))); }

  // The same recall through an engine opened for it: a cache of its own,
  // made from the stored rows. Its index holds every atom, where the warm
  // one measures those added since its index was built exactly, in double:
  // the two distances of one atom may differ in their last bit, so only
  // hits and content are compared.
  std::vector<std::string> cold_lines(const std::string& text) {
    std::shared_ptr<MemoryEngine> fresh = engine();
    EXPECT_NE(fresh, nullptr);
    if (fresh == nullptr) return {};
    auto attached = fresh->attach_existing_region("e", E(kDim, EmbeddingMetric::Cosine, model_), CancelFlag(), false);
    EXPECT_TRUE(attached) << outcome(attached);
    return recall_lines(recall(*fresh, "e", query(text)), false);
  }

  // The same recall over the same index with nothing kept of the rows above
  // it: they are unsealed and their texts counted afresh. The held cache
  // (and what it kept) is put back after.
  std::vector<std::string> unkept_lines(const std::string& text) {
    auto region = engine_->resolve_region("e");
    EXPECT_TRUE(region) << outcome(region);
    SealedCacheSlot& slot = *region->cache_slot;
    std::unique_ptr<SealedAnnCache> taken = slot.take();
    auto* held = dynamic_cast<SealedRegionCache*>(taken.get());
    if (held == nullptr) return recall_lines(recall(*engine_, "e", query(text)));
    auto bare = std::make_unique<SealedRegionCache>();
    bare->index = std::move(held->index);
    bare->segment_digest = held->segment_digest;
    bare->refusal = held->refusal;
    bare->kind_codes = held->kind_codes;
    bare->store = held->store;
    bare->zero_vector_ids = held->zero_vector_ids;
    bare->write_counter = held->write_counter;
    bare->table_state = held->table_state;
    const SealedRegionCache* installed = bare.get();
    {
      std::unique_lock lock(slot.mu);
      slot.cache = std::move(bare);
    }
    std::vector<std::string> lines = recall_lines(recall(*engine_, "e", query(text)));
    std::unique_ptr<SealedAnnCache> back = slot.take();
    EXPECT_EQ(back.get(), installed);
    held->index = std::move(static_cast<SealedRegionCache&>(*back).index);
    std::unique_lock lock(slot.mu);
    slot.cache = std::move(taken);
    return lines;
  }

  // The atoms the region's index holds in this engine, none without a cache.
  std::optional<size_t> indexed_atoms() {
    auto region = engine_->resolve_region("e");
    EXPECT_TRUE(region) << outcome(region);
    if (!region) return std::nullopt;
    std::shared_lock lock(region->cache_slot->mu);
    const SealedRegionCache* cache = region_cache(*region->cache_slot);
    return cache ? std::optional<size_t>(cache->index.size()) : std::nullopt;
  }

  AtomInput random_atom(std::mt19937_64& rng) {
    AtomInput a;
    a.kind = "note";
    // A word no other atom holds, to look for in memory once it is gone.
    a.text = fmt::format("{} uq{}zk", random_words(rng, 8), ++made_);
    const float importances[] = {0.0f, 0.02f, 0.3f, 0.6f, 0.9f};
    a.importance = importances[rng() % 5];
    a.confidence = rng() % 3 == 0 ? 0.5f : 1.0f;
    a.payload = *json::json_from_str(fmt::format(R"({{"t":{}}})", rng() % 4));
    if (rng() % 16 == 0) a.expires_at = anchor_micros_ - 7'200'000'000;  // expired already
    return a;
  }

  std::shared_ptr<MemoryEngine> engine_;
  std::string model_ = "mock-a";
  uint64_t made_ = 0;
};

TEST_F(SealedRecallAfterWrites, EveryRecallEqualsAFreshEngines) {
  engine_ = engine();
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(engine_->create_encrypted_region("e", E(kDim, EmbeddingMetric::Cosine, model_)));
  std::mt19937_64 rng(20261217);
  // id -> its unique word.
  std::map<int64_t, std::string> live;
  {
    std::vector<AtomInput> batch;
    for (int i = 0; i < 160; ++i) batch.push_back(random_atom(rng));
    auto ids = remember_batch(*engine_, "e", batch);
    ASSERT_TRUE(ids) << outcome(ids);
    for (size_t i = 0; i < ids->size(); ++i) live[(*ids)[i]] = fmt::format("uq{}zk", i + 1);
  }
  auto pick = [&] {
    auto at = live.begin();
    std::advance(at, static_cast<std::ptrdiff_t>(rng() % live.size()));
    return at->first;
  };
  auto expect_gone = [&](const std::vector<std::pair<int64_t, std::string>>& gone) {
    for (const auto& [id, word] : gone) EXPECT_FALSE(live_buffers_hold(word)) << id << " " << word;
  };
  std::vector<std::string> queries;
  // Atoms remembered since the last recall, while no other write came.
  bool only_appends = false;
  uint64_t appended = 0;
  int bounded = 0;
  for (int step = 0; step < 320; ++step) {
    SCOPED_TRACE(step);
    const uint64_t action = rng() % 32;
    if (action < 14) {
      for (uint64_t n = action < 10 ? 1 : 1 + rng() % 3; n > 0; --n) {
        const AtomInput a = random_atom(rng);
        auto id = remember(*engine_, "e", a, {}, nullptr);
        ASSERT_TRUE(id) << outcome(id);
        live[*id] = fmt::format("uq{}zk", made_);
        ++appended;
      }
    } else if (action < 16) {
      auto updated =
          update_atom_payload(*engine_, "e", pick(), *json::json_from_str(fmt::format(R"({{"t":{}}})", rng() % 9)));
      ASSERT_TRUE(updated) << outcome(updated);
      only_appends = false;
    } else if (action < 18) {
      const int64_t id = live.rbegin()->first - static_cast<int64_t>(rng() % 2);
      const int64_t gone[] = {live.contains(id) ? id : pick()};
      const std::string word = live[gone[0]];
      auto receipt = forget(*engine_, "e", gone, true);
      ASSERT_TRUE(receipt) << outcome(receipt);
      live.erase(gone[0]);
      expect_gone({{gone[0], word}});
      only_appends = false;
    } else if (action == 18) {
      // Removes the low-importance, low-confidence atoms.
      std::vector<std::pair<int64_t, std::string>> before(live.begin(), live.end());
      auto evicted = evict(*engine_, "e", EvictionPolicy::low_importance(0.05f, 0.9f));
      ASSERT_TRUE(evicted) << outcome(evicted);
      std::vector<std::pair<int64_t, std::string>> gone;
      for (const auto& [id, word] : before) {
        if (rows(fmt::format("SELECT count(*) FROM memory_atoms_d16_cosine_enc WHERE id = {}", id)) == "0") {
          gone.emplace_back(id, word);
          live.erase(id);
        }
      }
      EXPECT_EQ(gone.size(), *evicted);
      expect_gone(gone);
      only_appends = false;
    } else if (action == 19 && step % 4 == 0) {
      model_ = model_ == "mock-a" ? "mock-b" : "mock-a";
      auto report = reembed_region(*engine_, "e", E(kDim, EmbeddingMetric::Cosine, model_));
      ASSERT_TRUE(report) << outcome(report);
      only_appends = false;
    } else if (action >= 20) {
      const std::string text = random_words(rng, 3);
      const uint64_t unsealed = sealed_rows_unsealed();
      const uint64_t segmented = TermCountCache::texts_segmented();
      const std::optional<size_t> indexed = indexed_atoms();
      const std::vector<std::string> warm = warm_lines(text);
      // Unless its index was built again (its rows above the index grew past
      // a quarter of it), the cache met only the atoms added: it unsealed
      // them and counted their texts, and nothing else.
      if (only_appends && indexed && indexed == indexed_atoms()) {
        EXPECT_LE(sealed_rows_unsealed() - unsealed, appended);
        EXPECT_LE(TermCountCache::texts_segmented() - segmented, appended);
        bounded += appended > 0;
      }
      only_appends = true;
      appended = 0;
      EXPECT_EQ(warm, unkept_lines(text)) << text;
      EXPECT_EQ(without_scores(warm), cold_lines(text)) << text;
      queries.push_back(text);
    }
  }
  ASSERT_GE(queries.size(), 80u);
  EXPECT_GE(bounded, 25);

  // The last recalls against the database opened afresh.
  queries.erase(queries.begin(), queries.end() - 8);
  std::vector<std::vector<std::string>> warm;
  for (const std::string& q : queries) warm.push_back(warm_lines(q));
  engine_.reset();
  reopen();
  engine_ = engine();
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(engine_->attach_existing_region("e", E(kDim, EmbeddingMetric::Cosine, model_), CancelFlag(), false));
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(without_scores(warm_lines(queries[i])), without_scores(warm[i])) << queries[i];
  }
}

// A recall of an encrypted region of a thousand atoms ranks its pool as
// slim records: the zeroizing buffers it makes are its opened hits, plus,
// after remembers, the few that unsealing each added atom makes (its
// content as opened, then kept in its row above the index); none per
// candidate of the pool.
TEST_F(SealedRecallAfterWrites, RecallOpensOnlyItsHitsAndTheAddedAtoms) {
  constexpr uint64_t kBuffersPerUnsealedAtom = 16;
  engine_ = engine();
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(engine_->create_encrypted_region("e", E(kDim, EmbeddingMetric::Cosine, model_)));
  std::mt19937_64 rng(20261218);
  std::vector<AtomInput> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(random_atom(rng));
  ASSERT_TRUE(remember_batch(*engine_, "e", batch));
  ASSERT_EQ(warm_lines("warm up").size(), 10u);
  const std::optional<size_t> indexed = indexed_atoms();
  ASSERT_TRUE(indexed);
  for (uint64_t added = 0; added <= 3; ++added) {
    SCOPED_TRACE(added);
    for (uint64_t n = 0; n < added; ++n) ASSERT_TRUE(remember(*engine_, "e", random_atom(rng), {}, nullptr));
    // The first recall unseals the added atoms; the next one nothing.
    for (const uint64_t unsealed : {added, uint64_t{0}}) {
      const size_t made = live_buffers_made();
      const std::vector<std::string> hits = warm_lines(random_words(rng, 3));
      EXPECT_EQ(hits.size(), 10u);
      EXPECT_LE(live_buffers_made() - made, hits.size() + kBuffersPerUnsealedAtom * unsealed);
    }
  }
  // Every recall above ranked the same index and the rows above it.
  EXPECT_EQ(indexed_atoms(), indexed);
}

}  // namespace
}  // namespace dz::mem::testing
