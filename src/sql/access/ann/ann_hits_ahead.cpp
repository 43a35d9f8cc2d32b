#include "sql/access/ann/ann_hits_ahead.hpp"

#include <algorithm>

#include "base/thread_pool.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"

namespace dz::sql {
namespace {

std::atomic<uint64_t> g_read_ahead{0};

}  // namespace

void read_ann_hits_ahead(const AnnItemRows& items, const AnnResidual& residual, std::span<const int64_t> row_ids,
                         std::span<const std::optional<std::span<const uint8_t>>> resident, size_t vector_slot,
                         size_t width, std::span<Value> cells, size_t item_width, const CancelFlag* cancel,
                         std::vector<AnnHitAhead>& out) {
  const size_t n = row_ids.size();
  out.assign(n, AnnHitAhead{});
  const size_t chunks = (n + kAnnHitsAheadChunk - 1) / kAnnHitsAheadChunk;
  if (chunks < 2) return;
  auto read_chunk = [&](size_t c) {
    if (cancel != nullptr && cancel->is_cancelled()) return;
    std::vector<uint8_t> key;
    uint64_t read = 0;
    const size_t end = std::min(n, (c + 1) * kAnnHitsAheadChunk);
    for (size_t i = c * kAnnHitsAheadChunk; i < end; ++i) {
      if (!resident[i]) continue;
      key.clear();
      encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), row_ids[i]);
      out[i] = items.read_hit_ahead(key, *resident[i], residual, vector_slot, width,
                                    cells.subspan(i * item_width, item_width));
      read += out[i].outcome != AnnHitAhead::Outcome::Left;
    }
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
