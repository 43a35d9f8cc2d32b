// Recall's hits until they are handed to the caller: any hit released on
// the way (a later step fails, the list is cut to k, MMR drops it) has its
// kind, text and payload wiped, since they may be sealed content.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "mem/atoms/atom_records.hpp"

namespace dz::mem {

// Wipes kind, text and payload of the hit.
void scrub_hit_content(AtomHit& hit);

class HeldHits {
 public:
  HeldHits() = default;
  explicit HeldHits(std::vector<AtomHit> hits) : hits_(std::move(hits)) {}
  HeldHits(HeldHits&& other) noexcept : hits_(std::exchange(other.hits_, {})) {}
  HeldHits& operator=(HeldHits&& other) noexcept {
    if (this != &other) {
      clear();
      hits_ = std::exchange(other.hits_, {});
    }
    return *this;
  }
  HeldHits(const HeldHits&) = delete;
  HeldHits& operator=(const HeldHits&) = delete;
  ~HeldHits() { clear(); }

  std::vector<AtomHit>& hits() { return hits_; }
  const std::vector<AtomHit>& hits() const { return hits_; }
  size_t size() const { return hits_.size(); }
  // Keeps the first `n`, wiping the rest.
  void truncate(size_t n);
  // Wipes and drops every hit.
  void clear();
  // Hands the hits over unwiped.
  std::vector<AtomHit> release() && { return std::exchange(hits_, {}); }

 private:
  std::vector<AtomHit> hits_;
};

}  // namespace dz::mem
