#include "txn/ranged_read_ahead.hpp"

#include <algorithm>

#include "storage/crypto/sha256_batch.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace {
thread_local RangedReadAhead* t_installed = nullptr;
}  // namespace

RangedReadAhead::RangedReadAhead(TxnManager& manager, std::span<const PageId> pages)
    : manager_(manager), pages_(pages.begin(), pages.end()), outer_(t_installed) {
  t_installed = this;
}

RangedReadAhead::~RangedReadAhead() { t_installed = outer_; }

RangedReadAhead* RangedReadAhead::on_this_thread(const TxnManager& manager) {
  if (t_installed == nullptr || &t_installed->manager_ != &manager || !FrameReadAhead::enabled()) {
    return nullptr;
  }
  return t_installed;
}

std::optional<Result<std::shared_ptr<Page>, StorageError>> RangedReadAhead::take(PageId id, const Unheld& unheld) {
  auto in_window = std::find_if(window_.begin(), window_.end(), [&](const Ahead& a) { return a.id == id; });
  if (in_window == window_.end()) {
    // The walk is past the window: the next group of the run from `id` on.
    const auto at = std::find(pages_.begin() + static_cast<ptrdiff_t>(next_), pages_.end(), id);
    if (at == pages_.end()) return std::nullopt;
    const size_t from = static_cast<size_t>(at - pages_.begin());
    next_ = std::min(pages_.size(), from + kGroup);
    window_.clear();
    std::vector<PageId> read;
    unheld(std::span<const PageId>(pages_).subspan(from, next_ - from), read);
    // One frame alone is read as a miss reads it; two or more go side by
    // side where the processor has a road for them: vector lanes (a group
    // costs about three frames hashed one by one, and the thread has
    // nothing else to do meanwhile) or interleaved pairs (a pair costs
    // about 0.6 of its two frames one by one).
    if (read.size() < 2) return std::nullopt;
    std::vector<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out(read.size());
    manager_.load_pages(read, true, out);
    if (storage::sha256_batch::width_for(read.size()) != 0) FrameReadAhead::count_frames_in_batches(read.size());
    window_.reserve(read.size());
    for (size_t k = 0; k < read.size(); ++k) window_.push_back({read[k], std::move(out[k])});
    in_window = std::find_if(window_.begin(), window_.end(), [&](const Ahead& a) { return a.id == id; });
    if (in_window == window_.end()) return std::nullopt;
  }
  std::optional<Result<std::shared_ptr<Page>, StorageError>> page = std::move(in_window->page);
  // The walk goes forward: what lies before `id` will not be asked for.
  window_.erase(window_.begin(), in_window + 1);
  return page;
}

}  // namespace dz::txn
