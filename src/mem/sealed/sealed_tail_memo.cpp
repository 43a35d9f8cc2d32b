#include "mem/sealed/sealed_tail_memo.hpp"

#include <algorithm>

#include "base/live_buffers.hpp"
#include "mem/sealed/live_content.hpp"

namespace dz::mem {

namespace {

void read_tail_row(const void* owner, std::string& out) {
  const SealedRow& r = static_cast<const TailRow*>(owner)->row;
  out.append(r.kind);
  append_live_content(out, r.text, r.payload, r.embedding);
}

bool id_below(const std::shared_ptr<const TailRow>& r, int64_t id) { return r->row.id < id; }

}  // namespace

TailRow::TailRow(SealedRow r) : row(std::move(r)) { live_buffers::on_create(this, &read_tail_row); }

TailRow::~TailRow() { live_buffers::on_destroy(this); }

const TailRow::Terms* TailRow::terms(const CancelFlag& cancel) const {
  std::lock_guard lock(counting_);
  if (!terms_) {
    Terms made;
    std::optional<CachedTextTerms> slice = made.counts.add(row.text, cancel);
    if (!slice) return nullptr;
    made.text = *slice;
    terms_.emplace(std::move(made));
  }
  return &*terms_;
}

std::shared_ptr<const TailRow> SealedTailMemo::share(SealedRow row) {
  return std::make_shared<const TailRow>(std::move(row));
}

SealedTailMemo::Held SealedTailMemo::held(int64_t index_top) const {
  std::lock_guard lock(mu_);
  if (covered_ <= index_top) return Held{{}, index_top};
  return Held{rows_, covered_};
}

void SealedTailMemo::extend(int64_t index_top, int64_t from, int64_t upto,
                            std::span<const std::shared_ptr<const TailRow>> rows) {
  std::lock_guard lock(mu_);
  if (std::max(covered_, index_top) != from || upto <= from) return;
  for (const auto& row : rows) {
    if (row->row.id > upto) break;
    rows_.push_back(row);
  }
  covered_ = upto;
}

bool SealedTailMemo::holds(int64_t id) const {
  std::lock_guard lock(mu_);
  auto at = std::lower_bound(rows_.begin(), rows_.end(), id, id_below);
  return at != rows_.end() && (*at)->row.id == id;
}

}  // namespace dz::mem
