#include "mem/sealed/sealed_tail_memo.hpp"

#include <algorithm>

#include "base/live_buffers.hpp"
#include "mem/sealed/live_content.hpp"

namespace dz::mem {

namespace {

// A row that stays in memory as long as a cache: like the cache's atoms it
// is visible to the test programs' registry of live content.
struct AnnouncedRow {
  SealedRow row;

  explicit AnnouncedRow(SealedRow r) : row(std::move(r)) { live_buffers::on_create(this, &read); }
  AnnouncedRow(const AnnouncedRow&) = delete;
  AnnouncedRow& operator=(const AnnouncedRow&) = delete;
  ~AnnouncedRow() { live_buffers::on_destroy(this); }

  static void read(const void* owner, std::string& out) {
    const SealedRow& r = static_cast<const AnnouncedRow*>(owner)->row;
    out.append(r.kind);
    append_live_content(out, r.text, r.payload, r.embedding);
  }
};

}  // namespace

std::shared_ptr<const SealedRow> SealedTailMemo::share(SealedRow row) {
  auto held = std::make_shared<const AnnouncedRow>(std::move(row));
  return std::shared_ptr<const SealedRow>(held, &held->row);
}

SealedTailMemo::Held SealedTailMemo::held(int64_t index_top) const {
  std::lock_guard lock(mu_);
  if (covered_ <= index_top) return Held{{}, index_top};
  return Held{rows_, covered_};
}

void SealedTailMemo::extend(int64_t index_top, int64_t from, int64_t upto,
                            std::span<const std::shared_ptr<const SealedRow>> rows) {
  std::lock_guard lock(mu_);
  if (std::max(covered_, index_top) != from || upto <= from) return;
  for (const auto& row : rows) {
    if (row->id > upto) break;
    rows_.push_back(row);
  }
  covered_ = upto;
}

bool SealedTailMemo::holds(int64_t id) const {
  std::lock_guard lock(mu_);
  auto at = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const std::shared_ptr<const SealedRow>& r, int64_t v) { return r->id < v; });
  return at != rows_.end() && (*at)->id == id;
}

}  // namespace dz::mem
