#include "mem/recall/held_hits.hpp"

#include "mem/atoms/scrub.hpp"

namespace dz::mem {

void scrub_hit_content(AtomHit& hit) {
  scrub_text(hit.kind);
  scrub_text(hit.text);
  scrub_payload(hit.payload);
}

void HeldHits::truncate(size_t n) {
  if (n >= hits_.size()) return;
  for (size_t i = n; i < hits_.size(); ++i) scrub_hit_content(hits_[i]);
  hits_.resize(n);
}

void HeldHits::clear() {
  for (auto& hit : hits_) scrub_hit_content(hit);
  hits_.clear();
}

}  // namespace dz::mem
