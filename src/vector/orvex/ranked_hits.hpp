// A search's ranked hits, best first, made as a caller reads them: a
// ranking of many points ends in sorted runs whose merge would otherwise
// produce every one of the k hits asked for, while a statement that asks
// for twice the rows it keeps (to see ties at its cut) reads about half.
// The hits are those of the whole merge, in its order, however many are
// read and in what order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vector/orvex/distance.hpp"
#include "vector/orvex/error.hpp"
#include "vector/orvex/search.hpp"

namespace dz::orvex {

// A candidate key (the score's order key above the id) as its candidate,
// bit for bit.
inline SearchCandidate candidate_of(uint64_t key) {
  return {static_cast<uint32_t>(key), key_to_float(static_cast<uint32_t>(key >> 32))};
}

class RankedHits {
 public:
  RankedHits() = default;
  // Hits already made.
  explicit RankedHits(std::vector<SearchCandidate> hits);
  // The first min(n, limit) of the sorted runs of `keys` (each `run` long,
  // the last one shorter; distinct candidate keys) merged.
  RankedHits(std::unique_ptr<uint64_t[]> keys, size_t n, size_t run, size_t limit);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // How many hits are made so far.
  size_t made() const { return made_.size(); }
  // The first `count` hits (at most size()), made now if not yet; the
  // span stays valid while this lives (room for every hit is made up
  // front).
  std::span<const SearchCandidate> first(size_t count) {
    count = count < size_ ? count : size_;
    if (made_.size() < count) merge_through(count);
    return std::span<const SearchCandidate>(made_).first(count);
  }
  // Every hit.
  std::vector<SearchCandidate> all() &&;

 private:
  void merge_through(size_t count);

  std::vector<SearchCandidate> made_;
  size_t size_ = 0;
  // The merge: a loser tree over the runs' heads (node 1 .. leaves - 1 keep
  // the head that lost there), `head` from run `run_` the next hit.
  std::unique_ptr<uint64_t[]> keys_;
  size_t leaves_ = 0;
  std::vector<size_t> at_, end_;
  std::vector<uint64_t> loser_key_;
  std::vector<uint32_t> loser_from_;
  uint64_t head_ = 0;
  uint32_t run_ = 0;
};

// exact_search and binary_code_search with their hits made as read.
RankedHits exact_search_ranked(const OrvexIndex& index, std::span<const float> query,
                               std::span<const uint64_t> cells, size_t k);
OrvexResult<RankedHits> binary_code_search_ranked(const OrvexIndex& index, std::span<const float> query,
                                                  std::span<const uint64_t> cells, uint64_t admitted, size_t k,
                                                  size_t ef);

}  // namespace dz::orvex
