#include "txn/page_reader.hpp"

#include <algorithm>

#include "storage/buffer/pool.hpp"
#include "txn/manager.hpp"
#include "txn/ranged_read_ahead.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageRef;

namespace {

Result<void, StorageError> visible(const PageRef& pg, PageId id, const ReaderBounds& b) {
  if (page::stored_page_id(pg->bytes()) != id || page::owner_stamp(pg->bytes()) > b.txn_id) {
    return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  }
  return {};
}

}  // namespace

Result<void, StorageError> TxnPageReader::lookup(PageId id) {
  if (pages_.contains(id)) return {};
  if (id >= bounds_.page_bound) return fail(StorageError::page_out_of_bounds(id));
  PageRef pg = DZ_TRY(manager_.fetch_page(id));
  DZ_CHECK(visible(pg, id, bounds_));
  pages_.emplace(id, std::move(pg));
  return {};
}

Result<PageRef, StorageError> TxnPageReader::get_shared(PageId id) {
  DZ_CHECK(lookup(id));
  auto it = pages_.find(id);
  if (it == pages_.end()) return fail(StorageError::page_out_of_bounds(id));
  return it->second;
}

const Page* TxnPageReader::source(PageId id) const {
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second.get();
}

Result<void, StorageError> WriteTxnPageReader::fetch(PageId id) {
  if (own_.contains(id)) return {};
  if (auto it = dirty_.find(id); it != dirty_.end()) {
    own_[id] = Entry{false, nullptr, it->second.get()};
    return {};
  }
  if (id >= bounds_.page_bound) return fail(StorageError::page_out_of_bounds(id));
  PageRef pg = DZ_TRY(manager_.fetch_page(id));
  DZ_CHECK(visible(pg, id, bounds_));
  own_[id] = Entry{true, std::move(pg), nullptr};
  return {};
}

Result<std::pair<bool, const Page*>, StorageError> WriteTxnPageReader::get(PageId id) {
  DZ_CHECK(fetch(id));
  auto it = own_.find(id);
  if (it == own_.end()) return fail(StorageError::page_out_of_bounds(id));
  const Entry& e = it->second;
  return std::make_pair(e.held, e.held ? e.page.get() : e.borrowed);
}

Result<PageRef, StorageError> WriteTxnPageReader::get_shared_held(PageId id) {
  DZ_CHECK(fetch(id));
  const Entry& e = own_.at(id);
  if (!e.held) return fail(StorageError::page_out_of_bounds(id));
  return e.page;
}

const Page* WriteTxnPageReader::source(PageId id) const {
  auto it = own_.find(id);
  if (it == own_.end()) return nullptr;
  return it->second.held ? it->second.page.get() : it->second.borrowed;
}

Result<void, StorageError> PageCursorPath::check(const PageRef& pg, PageId id) const {
  return visible(pg, id, bounds_);
}

Result<PageRef, StorageError> PageCursorPath::fetch_page(PageId id, std::span<const PageId> pending) {
  if (last_ && last_id_ == id) {
    // What the ask would otherwise have done besides the lookup: the pages
    // taken ahead were for the page after it.
    prefetched_.clear();
    if (last_pooled_) ++last_repeats_;
    ahead_.advance(id, last_, pending, false);
    return last_;
  }
  count_repeats();
  last_ = DZ_TRY(fetch_other(id, pending));
  last_id_ = id;
  last_pooled_ = !pages_.contains(id);
  return last_;
}

void PageCursorPath::count_repeats() {
  if (last_repeats_ == 0) return;
  std::lock_guard lock(manager_.pool_mu_);
  manager_.cache_.count_hits(last_id_, last_repeats_);
  last_repeats_ = 0;
}

Result<PageRef, StorageError> PageCursorPath::fetch_other(PageId id, std::span<const PageId> pending) {
  PageRef taken;
  if (!prefetched_.empty()) {
    if (prefetched_.back().first == id) {
      taken = std::move(prefetched_.back().second);
      prefetched_.pop_back();
    } else {
      prefetched_.clear();
    }
  }
  if (auto it = pages_.find(id); it != pages_.end()) {
    ahead_.advance(id, it->second, pending, false);
    return it->second;
  }
  if (taken) {
    DZ_CHECK(check(taken, id));
    ahead_.advance(id, taken, pending, false);
    return taken;
  }
  if (id >= bounds_.page_bound) return fail(StorageError::page_out_of_bounds(id));
  // A page read ahead is pooled when the walk takes it, as the direct miss
  // would have pooled it. A failed read-ahead is not trusted: the direct
  // read below gives the outcome.
  auto pooled = [&](PageRef pg) -> Result<PageRef, StorageError> {
    {
      std::lock_guard lock(manager_.pool_mu_);
      manager_.cache_.insert(id, pg);
    }
    DZ_CHECK(check(pg, id));
    return pg;
  };
  if (RangedReadAhead* range = RangedReadAhead::on_this_thread(manager_)) {
    auto ahead = range->take(id, [&](std::span<const PageId> ids, std::vector<PageId>& unheld) {
      // Requires: the pool mutex, for these lookups only.
      std::lock_guard lock(manager_.pool_mu_);
      for (PageId p : ids) {
        if (p < bounds_.page_bound && !pages_.contains(p) && !manager_.cache_.contains(p)) unheld.push_back(p);
      }
    });
    if (ahead && *ahead) return pooled(std::move(**ahead));
  }
  if (auto ahead = ahead_.take(id); ahead && *ahead) {
    PageRef pg = DZ_TRY(pooled(std::move(**ahead)));
    ahead_.advance(id, pg, pending, true);
    return pg;
  }
  PageRef hit;
  {
    std::lock_guard lock(manager_.pool_mu_);
    hit = manager_.cache_.get(id);
    if (hit && check(hit, id) && page::page_type(hit->bytes()) == static_cast<uint16_t>(storage::PageType::Leaf)) {
      for (size_t i = pending.size(); i-- > 0 && prefetched_.size() < kMaxPrefetch;) {
        PageId next = pending[i];
        if (next >= bounds_.page_bound) break;
        PageRef cached = manager_.cache_.get(next);
        if (!cached || page::page_type(cached->bytes()) != static_cast<uint16_t>(storage::PageType::Leaf)) {
          break;
        }
        prefetched_.emplace_back(next, std::move(cached));
      }
      std::reverse(prefetched_.begin(), prefetched_.end());
    }
  }
  if (hit) {
    DZ_CHECK(check(hit, id));
    ahead_.advance(id, hit, pending, false);
    return hit;
  }
  // The lookup above missed: no second lookup as `fetch_page` would make.
  PageRef pg = DZ_TRY(manager_.load_and_pool(id));
  DZ_CHECK(check(pg, id));
  ahead_.advance(id, pg, pending, true);
  return pg;
}

Result<void, StorageError> PageCursorPath::overflow_load(PageId id) {
  if (pages_.contains(id)) return {};
  if (current_ && page::stored_page_id(current_->bytes()) == id) return {};
  if (id >= bounds_.page_bound) return fail(StorageError::page_out_of_bounds(id));
  PageRef pg = DZ_TRY(manager_.fetch_page(id));
  DZ_CHECK(check(pg, id));
  current_ = std::move(pg);
  return {};
}

const Page* PageCursorPath::overflow_source(PageId id) const {
  if (auto it = pages_.find(id); it != pages_.end()) return it->second.get();
  if (current_ && page::stored_page_id(current_->bytes()) == id) return current_.get();
  return nullptr;
}

}  // namespace dz::txn
