// The out-lists of a cell's working graph, by position, in one flat array
// (R + 1 slots each: a back edge may overfill a list by one before it is
// pruned), for locality. Beside each entry the list keeps its exact
// distance from the list's owner, and per list the length of its clean
// prefix: leading entries that robust pruning under the pass's alpha keeps
// exactly as they stand (a pruned list is clean; entries pushed after it
// are not), which lets a re-prune test only what is new.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/large_pages.hpp"

namespace dz::orvex {

class NeighborLists {
 public:
  NeighborLists(size_t s, size_t r) : stride_(r + 1), size_(s, 0), clean_(s, 0) {
    ids_.reserve(s * stride_);
    advise_large_pages(ids_.data(), s * stride_ * sizeof(uint32_t));
    ids_.resize(s * stride_);
    dists_.reserve(s * stride_);
    advise_large_pages(dists_.data(), s * stride_ * sizeof(float));
    dists_.resize(s * stride_);
  }
  std::span<const uint32_t> row(size_t i) const { return {ids_.data() + i * stride_, size_[i]}; }
  // dist(i, row(i)[k]) for every k.
  std::span<const float> dists(size_t i) const { return {dists_.data() + i * stride_, size_[i]}; }
  std::span<float> dists_mut(size_t i) { return {dists_.data() + i * stride_, size_[i]}; }
  size_t size(size_t i) const { return size_[i]; }
  size_t clean(size_t i) const { return clean_[i]; }
  bool contains(size_t i, uint32_t v) const {
    auto r = row(i);
    return std::find(r.begin(), r.end(), v) != r.end();
  }
  // Appends v at distance d; the clean prefix stays as it was.
  void push(size_t i, uint32_t v, float d) {
    ids_[i * stride_ + size_[i]] = v;
    dists_[i * stride_ + size_[i]] = d;
    ++size_[i];
  }
  void assign(size_t i, std::span<const uint32_t> v, std::span<const float> d, size_t clean) {
    std::copy(v.begin(), v.end(), ids_.begin() + static_cast<std::ptrdiff_t>(i * stride_));
    std::copy(d.begin(), d.end(), dists_.begin() + static_cast<std::ptrdiff_t>(i * stride_));
    size_[i] = static_cast<uint32_t>(v.size());
    clean_[i] = static_cast<uint32_t>(clean);
  }
  // A pass with another alpha prunes by another rule: no prefix is clean.
  void forget_clean() { std::fill(clean_.begin(), clean_.end(), 0); }
  // The list's length and entries, toward the cache.
  void prefetch(size_t i) const {
    __builtin_prefetch(size_.data() + i);
    const char* p = reinterpret_cast<const char*>(ids_.data() + i * stride_);
    for (size_t b = 0; b < stride_ * sizeof(uint32_t); b += 64) __builtin_prefetch(p + b);
  }

 private:
  size_t stride_;
  std::vector<uint32_t> ids_;
  std::vector<float> dists_;
  std::vector<uint32_t> size_;
  std::vector<uint32_t> clean_;
};

}  // namespace dz::orvex
