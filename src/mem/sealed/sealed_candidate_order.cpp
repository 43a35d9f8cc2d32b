// The order in which recall ranks the sealed window's candidates. A NaN
// distance cannot be compared, so it ranks after every number (and before
// the unmeasured candidates); that keeps the order strict and total, which
// both the insertion sort and the general sort rely on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/live_buffers.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/sealed/live_content.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"
#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

namespace {

// 0: a number, 1: NaN, 2: no distance.
int distance_class(const SealedCandidate& c) {
  if (!c.distance) return 2;
  return std::isnan(*c.distance) ? 1 : 0;
}

bool ranks_before(const SealedCandidate& a, const SealedCandidate& b) {
  const int ca = distance_class(a);
  const int cb = distance_class(b);
  if (ca != cb) return ca < cb;
  if (ca == 0 && *a.distance != *b.distance) return *a.distance < *b.distance;
  return a.id < b.id;
}

constexpr size_t kInsertionSortLimit = 20;

void read_candidate(const void* owner, std::string& out) {
  const auto* c = static_cast<const SealedCandidate*>(owner);
  out.append(c->kind);
  append_live_content(out, c->text, c->payload);
}

}  // namespace

SealedCandidate::SealedCandidate() { live_buffers::on_create(this, &read_candidate); }

SealedCandidate::SealedCandidate(SealedCandidate&& o) noexcept
    : expires_at(o.expires_at),
      kind(std::move(o.kind)),
      text(std::move(o.text)),
      distance(o.distance),
      payload(std::move(o.payload)),
      id(o.id),
      created_at(o.created_at),
      keyword_score(o.keyword_score),
      score(o.score),
      confidence(o.confidence),
      immutable(o.immutable),
      cached(o.cached),
      tail(o.tail),
      pool_text(o.pool_text) {
  live_buffers::on_create(this, &read_candidate);
}

SealedCandidate::~SealedCandidate() {
  scrub_text(kind);
  scrub_text(text);
  scrub_payload(payload);
  live_buffers::on_destroy(this);
}

std::string_view SealedCandidate::text_view() const {
  if (cached != nullptr) return cached->text;
  if (tail != nullptr) return tail->row.text;
  return pool_text.empty() ? std::string_view(text) : pool_text;
}

void SealedCandidate::take_content() {
  if (!pool_text.empty()) {
    text = pool_text;
    pool_text = {};
  }
  if (tail != nullptr) {
    kind = tail->row.kind;
    text = tail->row.text;
    payload = tail->row.payload;
    tail = nullptr;
  }
  if (cached == nullptr) return;
  kind = cached->kind;
  text = cached->text;
  payload = cached->payload;
  cached = nullptr;
}

void sort_sealed_candidates(std::span<SealedCandidate> candidates) {
  if (candidates.size() > kInsertionSortLimit) {
    // The order is total, so every sort gives it: the positions are sorted
    // and each candidate is moved twice, where sorting the candidates
    // themselves moves each of them about log n times.
    std::vector<uint32_t> order(candidates.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return ranks_before(candidates[a], candidates[b]); });
    std::vector<SealedCandidate> sorted;
    sorted.reserve(candidates.size());
    for (uint32_t at : order) sorted.push_back(std::move(candidates[at]));
    std::move(sorted.begin(), sorted.end(), candidates.begin());
    return;
  }
  for (size_t i = 1; i < candidates.size(); ++i) {
    for (size_t j = i; j > 0 && ranks_before(candidates[j], candidates[j - 1]); --j) {
      std::swap(candidates[j], candidates[j - 1]);
    }
  }
}

}  // namespace dz::mem
