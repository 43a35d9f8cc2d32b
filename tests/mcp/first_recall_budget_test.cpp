// The first mem_recall after a start, under read budgets that a warm recall
// fits in and a read of the whole region does not: whatever the first
// recall loads for the ones after it (the region's index, its sealed
// content) is not charged to that request, so the first recall answers
// where the next one does, with the same hits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcp/memory_fixture.hpp"
#include "mem/atoms/atom_operations.hpp"

namespace dz::mcp::testing {
namespace {

constexpr int kAtoms = 20000;
constexpr uint64_t kServerFrame = 10485760;

std::string recall_args(const std::string& query) { return R"({"query":")" + query + R"(","k":10})"; }

// The hit ids in rank order (the scores move with the clock's recency term);
// none when the recall failed.
std::vector<int64_t> hit_ids(const CallAnswer& answer) {
  std::vector<int64_t> ids;
  if (answer.rpc_error || answer.is_error) return ids;
  for (const json::JsonValue& hit : answer.structured.as_object().find("hits")->as_array()) {
    ids.push_back(std::stoll(hit.as_object().find("id")->number_text()));
  }
  return ids;
}

std::vector<int64_t> recalled(MemoryServer& server, const std::string& query, uint64_t frame_limit) {
  return hit_ids(server.call("mem_recall", recall_args(query), frame_limit));
}

// The smallest frame limit (to 4 KiB) whose read budgets a warm recall of
// `query` answers under.
uint64_t smallest_warm_frame(MemoryServer& server, const std::string& query) {
  uint64_t refused = 4096, answers = kServerFrame;
  while (answers - refused > 4096) {
    const uint64_t mid = (refused + answers) / 2;
    (recalled(server, query, mid).empty() ? refused : answers) = mid;
  }
  return answers;
}

class FirstRecallBudget : public ::testing::TestWithParam<bool> {};

TEST_P(FirstRecallBudget, TheFirstRecallAfterAStartAnswersWhereTheNextOneDoes) {
  MemoryServer server(GetParam());
  std::mt19937_64 rng(113);
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back("w" + std::to_string(rng() % 100000));
  std::vector<mem::AtomInput> batch;
  for (int i = 0; i < kAtoms; ++i) {
    mem::AtomInput a;
    a.kind = "evidence";
    for (int w = 0; w < 10; ++w) a.text += (w ? " " : "") + words[rng() % words.size()];
    batch.push_back(std::move(a));
    if (batch.size() == 1000) {
      auto ids = mem::remember_batch(server.engine(), "default", batch);
      ASSERT_TRUE(ids) << ids.error().display();
      batch.clear();
    }
  }
  const std::string queries[] = {words[1] + " " + words[2], words[3] + " " + words[4], words[5]};

  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    // A start (the writer's close behind it, or the last turn's), then what
    // a warm recall answers and the least budget it answers under.
    server.restart();
    (void)recalled(server, q, kServerFrame);
    const std::vector<int64_t> expected = recalled(server, q, kServerFrame);
    ASSERT_EQ(expected.size(), 10u);
    // Twice the least: a first recall may charge a few more candidates than
    // a warm one (bytes, not a region).
    const uint64_t frame = 2 * smallest_warm_frame(server, q);
    ASSERT_EQ(recalled(server, q, frame), expected);
    // An encrypted region is past that budget: each atom is more than 1 KB
    // (its 256-float embedding alone). A plaintext recall's budget holds its
    // pool's rows read whole, about the region's size.
    if (GetParam()) ASSERT_LT(frame * 16, uint64_t(kAtoms) * 1024) << "the budget holds the whole region";

    server.restart();
    const CallAnswer first = server.call("mem_recall", recall_args(q), frame);
    EXPECT_EQ(hit_ids(first), expected) << "first recall, frame " << frame << ": " << first.text.substr(0, 300);
    EXPECT_EQ(recalled(server, q, frame), expected) << "second recall, frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, FirstRecallBudget, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plaintext";
                         });

}  // namespace
}  // namespace dz::mcp::testing
