// A plaintext region's first recall builds its index from the rows and
// leaves them resident, so that the recall's candidate pool (thousands of
// rows, most of a small region) reads none of their pages again: the
// answer is the one walk's (no rows left resident) bit for bit, the open,
// count and first recall read the rows twice at most (the count's read and
// the build's), a damaged page fails the recall as the one walk fails it,
// an atom forgotten before or after the build is in no answer and no kept
// row, and a region reached by create_region keeps its rows alike.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/ann/ann_topk.hpp"
#include "storage/buffer/pool.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 384;
constexpr int kAtoms = 1'800;
constexpr std::string_view kTable = "memory_atoms_d384_cosine";

// The one walk of the build rows, which leaves no row resident, for the
// scope: the road the kept rows must answer as.
class OneWalk {
 public:
  OneWalk() : was_(sql::ann_build_runs_switch().exchange(false)) {}
  ~OneWalk() { sql::ann_build_runs_switch().store(was_); }

 private:
  bool was_;
};

std::vector<float> normal(std::mt19937_64& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  for (float& x : v) x = g(rng);
  return v;
}

class FirstRecallKeptRows : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    std::mt19937_64 rng(0xF1257);
    auto e = engine();
    ASSERT_TRUE(e->create_region("a", E(kDim, M::Cosine, "kept")));
    std::vector<AtomInput> batch;
    for (int i = 0; i < kAtoms; ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "note" : "fact";
      a.text = fmt::format("atom {} {}", i, std::string(200 + i % 50, 'w'));
      a.embedding = normal(rng);
      batch.push_back(std::move(a));
      if (batch.size() == 300) {
        auto ids = remember_batch(*e, "a", batch);
        ASSERT_TRUE(ids) << outcome(ids);
        ids_.insert(ids_.end(), ids->begin(), ids->end());
        batch.clear();
      }
    }
    for (int i = 0; i < 4; ++i) queries_.push_back(normal(rng));
    // The writer's close persisted the index; these tests take the build.
    e.reset();
    e = engine();
    ASSERT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "kept"), CancelFlag(), false));
    drop_persisted_index(*e, "a");
  }

  std::shared_ptr<MemoryEngine> attached() {
    auto e = engine();
    EXPECT_TRUE(e->attach_existing_region("a", E(kDim, M::Cosine, "kept"), CancelFlag(), false));
    return e;
  }

  // A recall's answer: each hit's id, distance bits and text; or its error.
  static std::string answer(MemoryEngine& e, const std::vector<float>& query, uint64_t k,
                            std::string_view region = "a") {
    RecallQuery q = RecallQuery::standard(std::nullopt, k);
    q.embedding = query;
    auto hits = recall(e, region, std::move(q));
    if (!hits) return "error: " + outcome(hits);
    std::string out;
    for (const AtomHit& h : *hits) {
      out += fmt::format("{} {:08x} {};", h.id, h.distance ? std::bit_cast<uint32_t>(*h.distance) : 0u, h.text);
    }
    return out;
  }

  static std::vector<int64_t> hit_ids(const std::string& answer) {
    std::vector<int64_t> ids;
    for (size_t at = 0; at < answer.size(); at = answer.find(';', at) + 1) ids.push_back(std::stoll(answer.substr(at)));
    return ids;
  }

  // The kept rows of the atom table's current object, or null.
  std::shared_ptr<sql::AnnResidentRows> kept_rows() {
    return db_->extensions()->get<sql::AnnResidentRows>(sql::ann_resident_rows_key(kTable));
  }

  std::vector<int64_t> ids_;
  std::vector<std::vector<float>> queries_;
};

TEST_F(FirstRecallKeptRows, AnswersAsTheOneWalkAndReadsTheRowsTwiceAtMost) {
  reopen();
  uint64_t full_read = storage::BufferPool::frames_read();
  {
    auto c = conn();
    ASSERT_TRUE(c->query("SELECT COUNT(*) FROM " + std::string(kTable) + " WHERE text_content IS NOT NULL", {}));
  }
  full_read = storage::BufferPool::frames_read() - full_read;
  ASSERT_GT(full_read, 100u);

  for (const uint64_t k : {1, 7}) {
    SCOPED_TRACE(k);
    std::vector<std::string> walked;
    {
      reopen();
      OneWalk one_walk;
      auto e = attached();
      for (const auto& q : queries_) walked.push_back(answer(*e, q, k));
    }
    reopen();
    const uint64_t before = storage::BufferPool::frames_read();
    const uint64_t hits_before = sql::ann_hit_rows_read();
    const uint64_t kept_before = sql::ann_build_rows_kept();
    auto e = attached();
    auto n = api::count_atoms(*e, "a", "note");
    ASSERT_TRUE(n) << outcome(n);
    EXPECT_EQ(*n, uint64_t(kAtoms / 3));
    for (size_t i = 0; i < queries_.size(); ++i) {
      EXPECT_EQ(answer(*e, queries_[i], k), walked[i]);
      if (i == 0) {
        // The count's read of the rows and the build's; the candidate pool
        // takes every row from the kept ones (the old road read most of
        // them from the file a third time).
        EXPECT_LE(storage::BufferPool::frames_read() - before, 2 * full_read + 32)
            << "a full read takes " << full_read;
      }
    }
    EXPECT_EQ(sql::ann_hit_rows_read() - hits_before, 0u);
    EXPECT_EQ(sql::ann_build_rows_kept() - kept_before, uint64_t(kAtoms));
  }
}

// A region reached through create_region, made in this session (beside
// "a" in the same table) or stored and not yet bound, keeps its rows as an
// attached one does: the first recall's build leaves every row of the
// table resident and no candidate pool reads a row from the file, the
// answers those of the one walk.
TEST_F(FirstRecallKeptRows, ARegionReachedByCreateKeepsItsRowsAsAnAttachedOne) {
  constexpr int kMade = 300;
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made);
    const std::string region = made ? "b" : "a";
    std::vector<std::string> answers;
    {
      reopen();
      auto e = engine();
      ASSERT_TRUE(e->create_region(region, E(kDim, M::Cosine, "kept")));
      // The turn before persisted the index at its close.
      if (!made) drop_persisted_index(*e, region);
      if (made) {
        std::mt19937_64 rng(0xB0B);
        std::vector<AtomInput> batch(kMade);
        for (int i = 0; i < kMade; ++i) {
          batch[i].kind = "fact";
          batch[i].text = fmt::format("made {}", i);
          batch[i].embedding = normal(rng);
        }
        ASSERT_TRUE(remember_batch(*e, region, batch));
      }
      const uint64_t hits_before = sql::ann_hit_rows_read();
      const uint64_t kept_before = sql::ann_build_rows_kept();
      for (const auto& q : queries_) answers.push_back(answer(*e, q, 7, region));
      EXPECT_EQ(sql::ann_hit_rows_read() - hits_before, 0u);
      // Every row of the table, "b"'s from the first turn on.
      EXPECT_EQ(sql::ann_build_rows_kept() - kept_before, uint64_t(kAtoms + kMade));
    }
    reopen();
    OneWalk one_walk;
    auto e = engine();
    ASSERT_TRUE(e->attach_existing_region(region, E(kDim, M::Cosine, "kept"), CancelFlag(), false));
    for (size_t i = 0; i < queries_.size(); ++i) EXPECT_EQ(answer(*e, queries_[i], 7, region), answers[i]);
  }
}

TEST_F(FirstRecallKeptRows, ADamagedPageFailsTheRecallAsTheOneWalk) {
  // Flips one byte of the file at `eighths` of its length.
  auto flip = [&](uint64_t eighths) {
    db_.reset();
    const uint64_t size = std::filesystem::file_size(path_);
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const auto at = static_cast<std::streamoff>(size * eighths / 8 / 4096 * 4096 + 1000);
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    f.seekp(at);
    c = static_cast<char>(c ^ 0x5A);
    f.write(&c, 1);
  };
  // A page of the atom rows: the first of these places whose damage the
  // one walk meets (the index persisted and dropped left free pages).
  std::string walked;
  for (const uint64_t eighths : {4, 3, 5, 2, 6}) {
    flip(eighths);
    reopen();
    {
      OneWalk one_walk;
      auto e = attached();
      walked = answer(*e, queries_[0], 1);
    }
    if (walked.starts_with("error: ")) break;
    flip(eighths);
    reopen();
  }
  ASSERT_TRUE(walked.starts_with("error: ")) << walked;
  reopen();
  auto e = attached();
  // Twice: rows the runs before the damaged one left resident change
  // nothing.
  EXPECT_EQ(answer(*e, queries_[0], 1), walked);
  EXPECT_EQ(answer(*e, queries_[1], 1), walked);
}

TEST_F(FirstRecallKeptRows, AnAtomForgottenAroundTheBuildIsInNoAnswerAndNoKeptRow) {
  reopen();
  auto e = attached();
  ASSERT_TRUE(api::count_atoms(*e, "a", "note"));
  // Between the count and the first recall.
  const int64_t before_build = ids_[3];
  ASSERT_TRUE(forget(*e, "a", std::vector<int64_t>{before_build}, false));
  const std::string first = answer(*e, queries_[0], 5);
  ASSERT_FALSE(first.starts_with("error: ")) << first;
  for (const int64_t id : hit_ids(first)) EXPECT_NE(id, before_build);
  auto kept = kept_rows();
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->find(before_build));
  // After the build left every row resident: the nearest hit.
  const int64_t after_build = std::stoll(first.substr(0, first.find(' ')));
  ASSERT_TRUE(kept->find(after_build));
  kept.reset();
  ASSERT_TRUE(forget(*e, "a", std::vector<int64_t>{after_build}, false));
  if (auto now = kept_rows()) {
    EXPECT_FALSE(now->find(after_build));
  }
  std::vector<std::string> answers;
  for (const auto& q : queries_) answers.push_back(answer(*e, q, 5));
  for (const std::string& a : answers) {
    ASSERT_FALSE(a.starts_with("error: ")) << a;
    for (const int64_t id : hit_ids(a)) EXPECT_NE(id, after_build);
  }
  if (auto now = kept_rows()) {
    EXPECT_FALSE(now->find(after_build));
  }
  // A cold recomputation answers alike.
  e.reset();
  reopen();
  auto cold = attached();
  for (size_t i = 0; i < queries_.size(); ++i) EXPECT_EQ(answer(*cold, queries_[i], 5), answers[i]);
}

}  // namespace
}  // namespace dz::mem::testing
