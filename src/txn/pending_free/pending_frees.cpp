#include "txn/pending_free/pending_frees.hpp"

#include <algorithm>
#include <limits>

#include "base/le.hpp"
#include "storage/page/page.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageAllocator;
using storage::PageType;

namespace {

constexpr size_t kEntryBytes = 12;
constexpr size_t kEntriesOffset = 68;

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

size_t pages_for(size_t n) { return (n + kEntriesPerChainPage - 1) / kEntriesPerChainPage; }

// `count` new ids, to be used in reverse order of allocation.
Result<std::vector<PageId>, StorageError> new_ids_reversed(PageAllocator& alloc, size_t count) {
  std::vector<PageId> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) ids.push_back(DZ_TRY(alloc.allocate()));
  std::reverse(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::vector<PageId> CommittedPendingFrees::chain_page_ids() const {
  std::vector<PageId> ids;
  PageId p = head;
  while (p != kChainEnd) {
    auto it = records.find(p);
    if (it == records.end() || ids.size() > records.size()) break;
    ids.push_back(p);
    p = it->second.next;
  }
  return ids;
}

PageAllocator hand_out_loaded(const CommittedPendingFrees& state, uint64_t oldest_reader,
                              std::optional<uint64_t> other_slot_txn) {
  const uint64_t horizon = std::min({oldest_reader, state.txn_id, other_slot_txn.value_or(UINT64_MAX)});
  std::vector<PageId> order;
  order.reserve(state.index.size());
  for (PageId chain_page : state.chain_page_ids()) {
    for (const PendingFreeEntry& e : state.records.at(chain_page).entries) {
      if (e.freeing_id <= horizon) order.push_back(e.page);
    }
  }
  PageAllocator alloc(state.high_water_mark);
  alloc.push_free_list(std::move(order));
  return alloc;
}

Result<std::unique_ptr<CommittedPendingFrees>, StorageError> obtain_pending_frees(
    std::unique_ptr<CommittedPendingFrees> cached, const storage::CommitRecord& base,
    const ChainPageLoader& load) {
  if (cached && cached->describes(base)) return cached;
  auto state = std::make_unique<CommittedPendingFrees>();
  state->head = base.pending_free_head;
  state->high_water_mark = base.high_water_mark;
  state->txn_id = base.txn_id;
  const uint64_t b = base.txn_id;
  const uint32_t hwm = base.high_water_mark;

  std::vector<std::pair<PageId, ChainPageRecord>> chain;
  PageIdSet chain_seen;
  PageIdSet entry_seen;
  for (PageId p = base.pending_free_head; p != kChainEnd;) {
    if (!chain_seen.insert(p).second) return fail(corrupted());
    if (p >= hwm) return fail(StorageError::page_out_of_bounds(p));
    storage::PageRef pg = DZ_TRY(load(p));
    storage::BodyView body = pg->bytes();
    if (page::owner_stamp(body) > b || page::stored_page_id(body) != p) return fail(corrupted());
    if (page::page_type(body) != static_cast<uint16_t>(PageType::PendingFree)) {
      return fail(StorageError::invalid_page_type(page::page_type(body), p));
    }
    uint32_t count = load_u32(&body[64]);
    if (count > kEntriesPerChainPage) return fail(corrupted());
    ChainPageRecord rec;
    rec.txn_id = b;
    rec.next = page::link(body);
    rec.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = &body[kEntriesOffset + i * kEntryBytes];
      PendingFreeEntry entry{load_u32(e), load_u64(e + 4)};
      if (entry.page == 0xFFFFFFFF || entry.page >= hwm || entry.freeing_id == 0 ||
          entry.freeing_id > b || !entry_seen.insert(entry.page).second) {
        return fail(corrupted());
      }
      rec.entries.push_back(entry);
    }
    PageId next = rec.next;
    chain.emplace_back(p, std::move(rec));
    p = next;
  }
  for (const auto& [id, rec] : chain) {
    if (entry_seen.contains(id)) return fail(corrupted());
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    auto& [id, rec] = chain[i];
    rec.pages_to_end = chain.size() - i;
    for (const PendingFreeEntry& e : rec.entries) {
      state->index[e.page] = EntryInfo{e.freeing_id, i, id, EntryState::Waiting};
      state->waiting.insert({e.freeing_id, e.page});
    }
    state->records.emplace(id, std::move(rec));
  }
  return state;
}

std::vector<std::pair<PageId, ChainPageRecord>> write_chain_pages(
    const std::vector<PendingFreeEntry>& entries, const std::vector<PageId>& ids, PageId tail,
    size_t first_min, uint64_t stamp, DirtyPageMap& dirty) {
  std::vector<std::pair<PageId, ChainPageRecord>> out;
  const size_t n = entries.size();
  if (n == 0 || ids.empty()) return out;
  size_t first = std::max(((n - 1) % kEntriesPerChainPage) + 1,
                          std::min(first_min, kEntriesPerChainPage));
  first = std::min(first, n);
  size_t page_count = std::min(ids.size(), 1 + pages_for(n - first));
  size_t pos = 0;
  for (size_t k = 0; k < page_count; ++k) {
    size_t take = k == 0 ? first : std::min(n - pos, kEntriesPerChainPage);
    PageId id = ids[k];
    PageId next = k + 1 < page_count ? ids[k + 1] : tail;
    auto pg = Page::make_shared(id, PageType::PendingFree, stamp);
    storage::BodyMut body = pg->bytes();
    page::set_link(body, next);
    store_u32(&body[64], static_cast<uint32_t>(take));
    ChainPageRecord rec;
    rec.txn_id = stamp;
    rec.pages_to_end = page_count - k;
    rec.next = next;
    rec.entries.assign(entries.begin() + pos, entries.begin() + pos + take);
    for (size_t i = 0; i < take; ++i) {
      uint8_t* e = &body[kEntriesOffset + i * kEntryBytes];
      store_u32(e, entries[pos + i].page);
      store_u64(e + 4, entries[pos + i].freeing_id);
    }
    // No checksum here: the commit sets it as it seals the page.
    dirty[id] = std::move(pg);
    out.emplace_back(id, std::move(rec));
    pos += take;
  }
  return out;
}

Result<PrepareOutput, StorageError> prepare_pending_frees(const CommittedPendingFrees& state,
                                                          const PrepareInput& in) {
  const uint64_t t = in.txn_id;
  const uint64_t b = in.base_txn_id;
  const uint64_t o = in.oldest_reader;
  PageAllocator& txn_alloc = *in.txn_allocator;
  DirtyPageMap& dirty = *in.dirty;

  PrepareOutput out;
  out.base_txn_id = b;
  out.txn_id = t;
  // 1. Reclaimed set, freed list, and the transaction's allocator.
  for (PageId id : txn_alloc.allocated()) {
    if (id < in.base_high_water_mark) out.reclaimed.insert(id);
  }
  txn_alloc.allocated().clear();
  std::vector<PageId> freed = std::move(txn_alloc.freed());
  txn_alloc.freed().clear();
  for (PageId id : freed) dirty.erase(id);
  PageAllocator taken = txn_alloc;
  txn_alloc = PageAllocator(taken.next_id());
  const PageIdSet& reclaimed = out.reclaimed;

  // 2. Consistency with the base record.
  if (state.head != in.base_head || t == 0 || t <= state.txn_id ||
      txn_alloc.next_id() < state.high_water_mark) {
    return fail(corrupted());
  }
  // 3. The freed pages.
  PageIdSet freed_seen;
  for (PageId id : freed) {
    if (id == 0xFFFFFFFF || id >= txn_alloc.next_id() || !freed_seen.insert(id).second ||
        state.records.contains(id) || (state.index.contains(id) && !reclaimed.contains(id))) {
      return fail(corrupted());
    }
  }
  // 4. Horizon.
  const uint64_t horizon = std::max(state.waiting_mark, std::min(o, state.txn_id));
  out.horizon = horizon;

  auto reusable = [&](const PendingFreeEntry& e) {
    if (e.freeing_id <= o) return true;
    auto it = state.index.find(e.page);
    return it != state.index.end() && it->second.state == EntryState::FormerChainPage &&
           it->second.freeing_id == e.freeing_id;
  };
  auto freed_entries = [&] {
    std::vector<PendingFreeEntry> v;
    v.reserve(freed.size());
    for (PageId id : freed) v.push_back({id, t});
    return v;
  };

  // 6. Strategy.
  const ChainPageRecord* head_rec = nullptr;
  if (state.head != kChainEnd) {
    auto it = state.records.find(state.head);
    if (it == state.records.end()) return fail(corrupted());
    head_rec = &it->second;
  }
  auto in_head = [&](PageId id) {
    auto it = state.index.find(id);
    return it != state.index.end() && it->second.chain_page == state.head;
  };
  ChainStrategy strategy;
  if (!reclaimed.empty()) {
    bool allowed = head_rec != nullptr;
    for (PageId id : reclaimed) allowed = allowed && in_head(id);
    if (allowed && taken.has_reusable()) {
      PageId next = *taken.peek_free();
      allowed = !reclaimed.contains(next) && in_head(next) &&
                head_rec->entries.size() + freed.size() - reclaimed.size() <= kEntriesPerChainPage;
    }
    strategy = allowed ? ChainStrategy::HeadReplacement : ChainStrategy::FullRewrite;
  } else if (!freed.empty()) {
    strategy = taken.has_reusable() ? ChainStrategy::FullRewrite
               : head_rec != nullptr ? ChainStrategy::HeadMerge
                                     : ChainStrategy::Append;
  } else {
    strategy = ChainStrategy::Append;
  }
  out.strategy = strategy;

  std::vector<PendingFreeEntry> entries;
  std::vector<PageId> ids;
  size_t split = 0;
  PageId tail = kChainEnd;
  PageAllocator copy = taken;

  if (strategy == ChainStrategy::HeadReplacement || strategy == ChainStrategy::HeadMerge) {
    std::optional<PageId> popped;
    if (strategy == ChainStrategy::HeadReplacement && copy.has_reusable()) {
      popped = copy.pop_free();
      out.reclaimed.insert(*popped);
    }
    entries.push_back({state.head, t});
    std::vector<PendingFreeEntry> others;
    for (const PendingFreeEntry& e : head_rec->entries) {
      if (reclaimed.contains(e.page)) continue;
      (reusable(e) ? entries : others).push_back(e);
    }
    split = entries.size();
    for (const PendingFreeEntry& e : freed_entries()) entries.push_back(e);
    entries.insert(entries.end(), others.begin(), others.end());
    if (popped) {
      ids.push_back(*popped);
    } else {
      ids = DZ_TRY(new_ids_reversed(txn_alloc, pages_for(entries.size())));
    }
    tail = head_rec->next;
    out.replaced_head = state.head;
  } else if (strategy == ChainStrategy::Append) {
    entries = freed_entries();
    ids = DZ_TRY(new_ids_reversed(txn_alloc, pages_for(entries.size())));
    tail = state.head;
  } else {
    std::vector<PageId> chain = state.chain_page_ids();
    std::vector<PendingFreeEntry> rest;
    absl::flat_hash_map<PageId, size_t, PageIdHash> where;
    for (PageId cp : chain) {
      for (const PendingFreeEntry& e : state.records.at(cp).entries) {
        if (reclaimed.contains(e.page)) continue;
        where[e.page] = rest.size();
        rest.push_back(e);
      }
    }
    auto need = [&] { return pages_for(chain.size() + freed.size() + rest.size()); };
    std::vector<std::pair<PageId, std::optional<PendingFreeEntry>>> popped;
    while (popped.size() < need()) {
      std::optional<PageId> id = copy.pop_free();
      if (!id) break;
      std::optional<PendingFreeEntry> taken_entry;
      auto w = where.find(*id);
      if (w != where.end()) {
        size_t at = w->second;
        taken_entry = rest[at];
        where.erase(w);
        if (at + 1 != rest.size()) {
          rest[at] = rest.back();
          where[rest[at].page] = at;
        }
        rest.pop_back();
      }
      popped.emplace_back(*id, taken_entry);
    }
    while (popped.size() > need()) {
      auto [id, entry] = popped.back();
      popped.pop_back();
      copy.push_free(id);
      if (entry) {
        where[entry->page] = rest.size();
        rest.push_back(*entry);
      }
    }
    for (const auto& [id, entry] : popped) {
      ids.push_back(id);
      out.reclaimed.insert(id);
    }
    while (ids.size() < need()) ids.push_back(DZ_TRY(txn_alloc.allocate()));
    std::vector<PendingFreeEntry> others;
    std::vector<PageId> reusable_pages;
    for (PageId cp : chain) entries.push_back({cp, t});
    for (const PendingFreeEntry& e : rest) {
      if (reusable(e)) {
        entries.push_back(e);
        reusable_pages.push_back(e.page);
      } else {
        others.push_back(e);
      }
    }
    split = entries.size();
    for (const PendingFreeEntry& e : freed_entries()) entries.push_back(e);
    entries.insert(entries.end(), others.begin(), others.end());

    // 11. Pages, and 12. the complete new state.
    auto written = write_chain_pages(entries, ids, kChainEnd, split, t, dirty);
    PageIdSet chain_set(chain.begin(), chain.end());
    auto st = std::make_unique<CommittedPendingFrees>();
    for (auto& [id, rec] : written) {
      for (size_t i = 0; i < rec.entries.size(); ++i) {
        const PendingFreeEntry& e = rec.entries[i];
        auto old = state.index.find(e.page);
        bool former = chain_set.contains(e.page) ||
                      (old != state.index.end() && old->second.state == EntryState::FormerChainPage &&
                       old->second.freeing_id == e.freeing_id);
        EntryState s = former ? EntryState::FormerChainPage : EntryState::Waiting;
        st->index[e.page] = EntryInfo{e.freeing_id, i, id, s};
        (former ? st->chain_pages : st->waiting).insert({e.freeing_id, e.page});
      }
      st->records.emplace(id, std::move(rec));
    }
    out.new_head = written.empty() ? kChainEnd : written.front().first;
    out.next_allocator = PageAllocator(txn_alloc.next_id());
    out.next_allocator.push_free_list(std::move(reusable_pages));
    out.full_state = std::move(st);
    return out;
  }

  // 11. Pages for the head strategies and the append.
  out.new_records = write_chain_pages(entries, ids, tail, split, t, dirty);
  out.new_head = out.new_records.empty() ? state.head : out.new_records.front().first;

  // 12. The allocator for the next transaction.
  PageAllocator next = state.chain_page_mark == 0 ? PageAllocator() : copy;
  const PageId replaced = out.replaced_head;
  auto range_holds = [&](const std::set<FreeKey>& set, uint64_t lo, uint64_t hi) {
    if (hi <= lo) return false;
    auto it = set.lower_bound({lo + 1, 0});
    return it != set.end() && it->first <= hi;
  };
  const bool ranges_hold = range_holds(state.waiting, state.waiting_mark, horizon) ||
                           range_holds(state.chain_pages, state.chain_page_mark, b);
  if (ranges_hold && replaced != kChainEnd) {
    // Ids of the old head that earlier commits handed out sit on top of the
    // stack; they come back below with the new head's entries.
    for (;;) {
      std::optional<PageId> top = next.peek_free();
      if (!top) break;
      auto it = state.index.find(*top);
      if (it == state.index.end() || it->second.chain_page != replaced) break;
      next.pop_free();
    }
  }
  struct Collected {
    uint64_t rec_txn, rec_to_end, position;
    PageId page;
  };
  std::vector<Collected> collected;
  auto collect = [&](const std::set<FreeKey>& set, uint64_t lo, uint64_t hi) {
    if (hi <= lo) return;
    for (auto it = set.lower_bound({lo + 1, 0}); it != set.end() && it->first <= hi; ++it) {
      PageId p = it->second;
      if (out.reclaimed.contains(p)) continue;
      const EntryInfo& info = state.index.at(p);
      if (info.chain_page == replaced) continue;
      const ChainPageRecord& rec = state.records.at(info.chain_page);
      collected.push_back({rec.txn_id, rec.pages_to_end, info.position, p});
    }
  };
  collect(state.waiting, state.waiting_mark, horizon);
  collect(state.chain_pages, state.chain_page_mark, b);
  std::vector<PageId> order;
  if (replaced != kChainEnd) {
    for (const auto& [id, rec] : out.new_records) {
      for (const PendingFreeEntry& e : rec.entries) {
        if (e.page == replaced) continue;
        auto it = state.index.find(e.page);
        bool former = it != state.index.end() && it->second.state == EntryState::FormerChainPage &&
                      it->second.freeing_id == e.freeing_id;
        if (e.freeing_id <= horizon || (former && e.freeing_id <= b)) order.push_back(e.page);
      }
    }
  }
  std::stable_sort(collected.begin(), collected.end(), [](const Collected& x, const Collected& y) {
    return std::tie(x.rec_txn, x.rec_to_end, x.position) < std::tie(y.rec_txn, y.rec_to_end, y.position);
  });
  for (const Collected& c : collected) order.push_back(c.page);
  next.set_next_id(txn_alloc.next_id());
  next.push_free_list(std::move(order));
  next.freed().clear();
  next.allocated().clear();
  out.next_allocator = std::move(next);
  return out;
}

void apply_pending_frees(CommittedPendingFrees& state, PrepareOutput&& out,
                         uint32_t new_high_water_mark) {
  if (out.full_state) {
    state = std::move(*out.full_state);
  } else {
    for (PageId p : out.reclaimed) {
      auto it = state.index.find(p);
      if (it == state.index.end()) continue;
      FreeKey key{it->second.freeing_id, p};
      (it->second.state == EntryState::Waiting ? state.waiting : state.chain_pages).erase(key);
      state.index.erase(it);
    }
    if (out.replaced_head != kChainEnd) state.records.erase(out.replaced_head);
    for (auto& [id, rec] : out.new_records) {
      for (size_t i = 0; i < rec.entries.size(); ++i) {
        const PendingFreeEntry& e = rec.entries[i];
        auto it = state.index.find(e.page);
        if (it != state.index.end()) {
          it->second.chain_page = id;
          it->second.position = i;
          continue;
        }
        bool former = e.freeing_id == out.txn_id && e.page == out.replaced_head;
        EntryState s = former ? EntryState::FormerChainPage : EntryState::Waiting;
        state.index[e.page] = EntryInfo{e.freeing_id, i, id, s};
        (former ? state.chain_pages : state.waiting).insert({e.freeing_id, e.page});
      }
      state.records.emplace(id, std::move(rec));
    }
  }
  state.head = out.new_head;
  state.txn_id = out.txn_id;
  state.high_water_mark = new_high_water_mark;
  state.waiting_mark = out.horizon;
  state.chain_page_mark = out.base_txn_id;
}

}  // namespace dz::txn
