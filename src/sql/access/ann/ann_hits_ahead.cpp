#include "sql/access/ann/ann_hits_ahead.hpp"

#include <algorithm>

#include "base/thread_pool.hpp"

namespace dz::sql {
namespace {

std::atomic<uint64_t> g_read_ahead{0};

}  // namespace

void read_ann_hits_ahead(const AnnItemRows& items, const AnnResidual& residual, const AnnResidentRows& rows,
                         std::span<const int64_t> row_ids, std::span<std::optional<AnnKeptRow>> found,
                         size_t vector_slot, size_t width, const AnnCellDistances& distances, std::span<Value> cells,
                         size_t item_width, const CancelFlag* cancel, std::vector<AnnHitReadAhead>& out) {
  const size_t n = row_ids.size();
  out.assign(n, AnnHitReadAhead{});
  const size_t chunks = (n + kAnnHitsAheadChunk - 1) / kAnnHitsAheadChunk;
  if (chunks < 2) {
    rows.find_many(row_ids, found);
    return;
  }
  const std::span<const std::optional<AnnKeptRow>> resident = found;
  auto read_chunk = [&](size_t c) {
    const size_t first = c * kAnnHitsAheadChunk;
    const size_t end = std::min(n, first + kAnnHitsAheadChunk);
    rows.find_many(row_ids.subspan(first, end - first), found.subspan(first, end - first));
    if (cancel != nullptr && cancel->is_cancelled()) return;
    std::vector<uint8_t> key;
    uint64_t read = 0;
    // The measured hits waiting for their distances, a group at a time; a
    // short group repeats its first row in the empty places.
    const uint8_t* group[kAnnDistanceGroup];
    double norms[kAnnDistanceGroup];
    bool all_normed = true;  // every waiting row's sum of squares is kept
    size_t waiting[kAnnDistanceGroup];
    size_t count = 0;
    size_t fetched_to = first;  // the rows before it were fetched already
    // Sums the waiting group while the resident rows from `at` on, the next
    // ones to be walked, move into the cache: the sums take long enough to
    // bring a whole group in, where walking the rows one by one, each
    // fetched only while the previous one is walked, waits on memory for
    // most of them. The sums fetch each row's first vector-wide stretch,
    // its remaining lines are fetched here.
    auto sum_waiting = [&](size_t at) {
      if (count == 0) return;
      for (size_t k = count; k < kAnnDistanceGroup; ++k) {
        group[k] = group[0];
        norms[k] = norms[0];
      }
      const uint8_t* next[kAnnDistanceGroup];
      size_t ahead = 0;
      for (size_t j = at; j < end && ahead < kAnnDistanceGroup; ++j) {
        if (!resident[j] || resident[j]->bytes.size() < 4 * width) continue;
        const std::span<const uint8_t> bytes = resident[j]->bytes;
        for (size_t o = 4 * width; o < bytes.size(); o += 64) __builtin_prefetch(bytes.data() + o);
        __builtin_prefetch(resident[j]->cell_starts.data());
        next[ahead++] = bytes.data();
        fetched_to = j + 1;
      }
      for (size_t k = ahead; k < kAnnDistanceGroup; ++k) next[k] = group[0];
      double d[kAnnDistanceGroup];
      if (all_normed && distances.sums_with_norms) {
        distances.sums_with_norms(group, next, norms, count, d);
      } else {
        distances.sums(group, next, count, d);
      }
      for (size_t k = 0; k < count; ++k) out[waiting[k]].distance = d[k];
      count = 0;
      all_normed = true;
    };
    // A next resident row that no sums fetched moves into the cache while
    // this one is read: each is read whole (its cells walked, its vector
    // summed), and its memory latency is most of its cost.
    auto prefetch = [&](size_t i) {
      if (i < fetched_to || i >= end || !resident[i]) return;
      const std::span<const uint8_t> bytes = resident[i]->bytes;
      for (size_t o = 0; o < bytes.size(); o += 64) __builtin_prefetch(bytes.data() + o);
      __builtin_prefetch(resident[i]->cell_starts.data());
      fetched_to = i + 1;
    };
    prefetch(first);
    for (size_t i = first; i < end; ++i) {
      prefetch(i + 1);
      if (!resident[i]) continue;
      AnnHitReadAhead& hit = out[i];
      hit.read = items.read_hit_ahead(row_ids[i], key, resident[i]->bytes, resident[i]->cell_starts, residual,
                                      vector_slot, width, cells.subspan(i * item_width, item_width));
      read += hit.read.outcome != AnnHitAhead::Outcome::Left;
      if (hit.read.outcome != AnnHitAhead::Outcome::Read || !distances.measurable(hit.read.floats)) continue;
      hit.measured = true;
      group[count] = hit.read.floats;
      norms[count] = resident[i]->norm;
      all_normed = all_normed && resident[i]->norm_slot == vector_slot;
      waiting[count++] = i;
      if (count == kAnnDistanceGroup) sum_waiting(i + 1);
    }
    sum_waiting(end);
    g_read_ahead.fetch_add(read, std::memory_order_relaxed);
  };
  ThreadPool::global().run_if_free(chunks, read_chunk);
}

uint64_t ann_hits_read_ahead() { return g_read_ahead.load(std::memory_order_relaxed); }

std::atomic<bool>& ann_hits_ahead_switch() {
  static std::atomic<bool> on{true};
  return on;
}

}  // namespace dz::sql
