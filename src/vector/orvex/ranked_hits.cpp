#include "vector/orvex/ranked_hits.hpp"

#include <algorithm>
#include <utility>

namespace dz::orvex {
namespace {

// A run without keys left (and a leaf without a run) shows the largest key:
// a real key equal to it is the last key and gives the same candidate, so
// whichever of the two is taken first, the answer is the same.
constexpr uint64_t kSpent = UINT64_MAX;

// Hits merged at least per call past those made: a caller reading one hit
// at a time pays for the call once per stretch.
constexpr size_t kMergeStretch = 64;

}  // namespace

RankedHits::RankedHits(std::vector<SearchCandidate> hits) : made_(std::move(hits)), size_(made_.size()) {}

// Keys are distinct, so the merge's order is the one order any merge gives.
// Each key taken replays only its own run's path to the root, one
// comparison a level; pairwise merges would move every key once per level.
RankedHits::RankedHits(std::unique_ptr<uint64_t[]> keys, size_t n, size_t run, size_t limit)
    : size_(std::min(n, limit)), keys_(std::move(keys)) {
  if (size_ == 0) return;
  made_.reserve(size_);
  const size_t runs = (n + run - 1) / run;
  leaves_ = 1;
  while (leaves_ < runs) leaves_ *= 2;
  at_.assign(leaves_, 0);
  end_.assign(leaves_, 0);
  // Nodes 1 .. leaves - 1 hold the losers; the leaves' heads start at
  // `leaves` and are the winners of the first round.
  loser_key_.assign(2 * leaves_, kSpent);
  loser_from_.resize(2 * leaves_);
  for (size_t r = 0; r < leaves_; ++r) {
    loser_from_[leaves_ + r] = static_cast<uint32_t>(r);
    if (r >= runs) continue;
    at_[r] = r * run;
    end_[r] = std::min(n, (r + 1) * run);
    loser_key_[leaves_ + r] = keys_[at_[r]];
  }
  // Winners of each round, built bottom-up; each node keeps its loser.
  std::vector<uint64_t> won_key(loser_key_);
  std::vector<uint32_t> won_from(loser_from_);
  for (size_t node = leaves_ - 1; node >= 1; --node) {
    const size_t a = 2 * node, b = 2 * node + 1;
    const bool b_wins = won_key[b] < won_key[a];
    won_key[node] = b_wins ? won_key[b] : won_key[a];
    won_from[node] = b_wins ? won_from[b] : won_from[a];
    loser_key_[node] = b_wins ? won_key[a] : won_key[b];
    loser_from_[node] = b_wins ? won_from[a] : won_from[b];
  }
  head_ = won_key[1];
  run_ = won_from[1];
}

void RankedHits::merge_through(size_t count) {
  const size_t target = std::min(size_, std::max(count, made_.size() + kMergeStretch));
  uint64_t head = head_;
  uint32_t r = run_;
  uint64_t* const key = loser_key_.data();
  uint32_t* const from = loser_from_.data();
  while (made_.size() < target) {
    made_.push_back(candidate_of(head));
    if (at_[r] != end_[r]) head = ++at_[r] != end_[r] ? keys_[at_[r]] : kSpent;
    for (size_t node = (leaves_ + r) / 2; node >= 1; node /= 2) {
      // Which side wins is a coin toss to a predictor: the swap is taken
      // without a branch, by masks.
      const uint64_t loser = key[node];
      const uint32_t loser_from = from[node];
      const uint64_t swap = uint64_t{0} - uint64_t{loser < head};
      const uint64_t key_flip = (loser ^ head) & swap;
      const uint32_t from_flip = (loser_from ^ r) & static_cast<uint32_t>(swap);
      key[node] = loser ^ key_flip;
      from[node] = loser_from ^ from_flip;
      head ^= key_flip;
      r ^= from_flip;
    }
  }
  head_ = head;
  run_ = r;
}

std::vector<SearchCandidate> RankedHits::all() && {
  if (made_.size() < size_) merge_through(size_);
  return std::move(made_);
}

}  // namespace dz::orvex
