// The two lists of the per-cell graph walk: the beam of the best points
// seen, a bounded max-heap, and the points waiting to be expanded, taken
// smallest first. Entries are (key, id) pairs packed into one integer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace dz::orvex {

// A (key, id) pair packed into one integer whose order is the pair's order.
using Packed = uint64_t;
inline Packed packed(uint32_t key, uint32_t id) { return (static_cast<uint64_t>(key) << 32) | id; }
inline uint32_t key_of(Packed e) { return static_cast<uint32_t>(e >> 32); }
inline uint32_t id_of(Packed e) { return static_cast<uint32_t>(e); }

// A max-heap of at most `cap` packed entries (the bounded pair heap of the
// search side). Its storage order decides which of several entries with
// equal keys survive later, so it moves entries exactly as the standard
// library's push_heap and pop_heap do on a vector (the root's hole sifts
// down to a leaf, taking the right child unless the left is larger, and the
// entry taken from the end sifts up from there), without their overheads.
class PackedBeam {
 public:
  void reset(size_t cap) {
    cap_ = cap;
    size_ = 0;
    if (v_.size() < cap) v_.resize(cap);
  }
  bool full() const { return size_ >= cap_; }
  uint32_t worst_key() const { return key_of(v_[0]); }
  // Requires !full().
  void push(Packed e) {
    sift_up(size_, e);
    ++size_;
  }
  // Removes the root and adds e, as pop_heap, then a push_heap of e into the
  // freed last slot. Requires full().
  void replace_worst(Packed e) {
    const ptrdiff_t n = static_cast<ptrdiff_t>(size_) - 1;
    if (n == 0) {
      v_[0] = e;
      return;
    }
    const Packed lifted = v_[n];
    ptrdiff_t hole = 0, child = 0;
    while (child < (n - 1) / 2) {
      child = 2 * (child + 1);
      child -= v_[child] < v_[child - 1] ? 1 : 0;
      v_[hole] = v_[child];
      hole = child;
    }
    if ((n & 1) == 0 && child == (n - 2) / 2) {
      child = 2 * (child + 1);
      v_[hole] = v_[child - 1];
      hole = child - 1;
    }
    sift_up(static_cast<size_t>(hole), lifted);
    sift_up(static_cast<size_t>(n), e);
  }
  // Below capacity, adds e; when full, e replaces the root only with a
  // strictly smaller key (equal keys are refused whatever the ids).
  void offer(Packed e) {
    if (cap_ == 0) return;
    if (!full()) {
      push(e);
    } else if (key_of(e) < worst_key()) {
      replace_worst(e);
    }
  }
  std::span<const Packed> storage() const { return {v_.data(), size_}; }

 private:
  // Moves e up from `hole` past every smaller parent.
  void sift_up(size_t hole, Packed e) {
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(v_[parent] < e)) break;
      v_[hole] = v_[parent];
      hole = parent;
    }
    v_[hole] = e;
  }

  size_t cap_ = 0, size_ = 0;
  std::vector<Packed> v_;
};

// The entries a bounded max-heap of capacity `cap` (PackedBeam::offer) keeps
// when offered `entries` in order, written to `out` in (key, id) order
// around the cut, without the heap's sift per admission. The kept set is
// every entry keyed below the cap-th smallest key K, plus entries keyed K:
// a full heap's root is keyed at least K until the end, so a smaller key is
// always admitted and never evicted, and nothing keyed above K outlasts the
// entries keyed K. Only which of several entries keyed K survive depends on
// the order of offers; then it returns false and leaves `out` unspecified,
// and the caller runs the heap. `out` may be resized.
inline bool select_kept_without_ties(std::span<const Packed> entries, size_t cap, std::vector<Packed>& out) {
  out.assign(entries.begin(), entries.end());
  if (out.size() <= cap) return true;
  if (cap == 0) {
    out.clear();
    return true;
  }
  // (key, id) order puts the cap-th smallest key at position cap - 1.
  std::nth_element(out.begin(), out.begin() + static_cast<ptrdiff_t>(cap - 1), out.end());
  const uint32_t cut = key_of(out[cap - 1]);
  for (size_t i = cap; i < out.size(); ++i) {
    if (key_of(out[i]) == cut) return false;
  }
  out.resize(cap);
  return true;
}

// The points waiting to be expanded, smallest (key, id) first: a binary
// min-heap, so adding a point costs a logarithm of the list's length rather
// than moving the entries above it (a walk as wide as a 4,096-row candidate
// pool keeps tens of thousands of points waiting). Every point waits at most
// once per walk, so the entries are distinct and come out in exactly the
// order a sorted list gives. Points whose key is above the full beam's worst
// are not dropped: the worst key never grows, and the walk ends when the
// first of them comes up.
class WaitList {
 public:
  void clear() { v_.clear(); }
  bool empty() const { return v_.empty(); }
  Packed front() const { return v_.front(); }
  Packed pop() {
    std::pop_heap(v_.begin(), v_.end(), std::greater<Packed>());
    const Packed e = v_.back();
    v_.pop_back();
    return e;
  }
  void insert(Packed e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), std::greater<Packed>());
  }

 private:
  std::vector<Packed> v_;
};

}  // namespace dz::orvex
