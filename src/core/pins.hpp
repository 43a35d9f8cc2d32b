// Use counts (pins) of memory regions and atoms, and the observer lists
// through which memory engines learn that a region changed or atoms were
// erased. Keys are never destroyed under a reader: erasure refuses a pinned
// region or atom. Observers run on the notifying thread with no lock of the
// database held, so they may take their own engine's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dz::core {

// An object an observer hands back; the caller releases it only after it has
// let go of its own lock.
using DeferredObject = std::shared_ptr<void>;

using RegionObserver = std::function<std::optional<DeferredObject>(uint64_t region_id)>;
using AtomObserver = std::function<std::vector<DeferredObject>(std::span<const int64_t> atom_ids)>;

// The caller's deferred-release list, lent to one erasing call at a time.
class DeferredReleaseList {
 public:
  std::vector<DeferredObject> take() { return std::move(objects_); }
  size_t size() const { return objects_.size(); }

 private:
  friend class DeferredBorrow;
  std::vector<DeferredObject> objects_;
  bool lent_ = false;
};

// Lends the list to one call; lending a list already lent ends the process,
// since a re-entrant use is a programming error.
class DeferredBorrow {
 public:
  explicit DeferredBorrow(DeferredReleaseList& list);
  ~DeferredBorrow() { list_.lent_ = false; }
  DeferredBorrow(const DeferredBorrow&) = delete;
  DeferredBorrow& operator=(const DeferredBorrow&) = delete;
  std::vector<DeferredObject>& objects() { return list_.objects_; }

 private:
  DeferredReleaseList& list_;
};

// A use-count table: an entry exists exactly while its count is at least 1.
template <class Id>
class UseTable {
 public:
  void add(std::span<const Id> ids) {
    std::lock_guard lock(mu_);
    for (Id id : ids) ++counts_[id];
  }
  void remove(std::span<const Id> ids) {
    std::lock_guard lock(mu_);
    for (Id id : ids) {
      auto it = counts_.find(id);
      if (it == counts_.end()) continue;
      if (--it->second == 0) counts_.erase(it);
    }
  }
  bool contains(Id id) const {
    std::lock_guard lock(mu_);
    return counts_.contains(id);
  }
  // The first listed id that is pinned.
  std::optional<Id> first_in(std::span<const Id> ids) const {
    std::lock_guard lock(mu_);
    for (Id id : ids)
      if (counts_.contains(id)) return id;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Id, uint64_t> counts_;
};

// A use-count table kept flat: an entry exists exactly while its count is
// at least 1. Every plaintext read pins its region, and few regions are
// pinned at once, so a short array scanned in place costs less than a
// hash-map node made and freed per read; its storage is kept across pins.
class FlatUseTable {
 public:
  void add(uint64_t id);
  void remove(uint64_t id);
  bool contains(uint64_t id) const;

 private:
  struct Count {
    uint64_t id;
    uint64_t count;
  };
  mutable std::mutex mu_;
  std::vector<Count> counts_;  // guarded by mu_
};

// Weak references to observers in registration order; released observers
// are dropped at the next notification.
template <class Fn>
class ObserverList {
 public:
  // Prunes released observers first, so that engines opened and dropped
  // without any notification in between do not grow the list.
  void add(std::weak_ptr<Fn> observer) {
    std::lock_guard lock(mu_);
    std::erase_if(list_, [](const std::weak_ptr<Fn>& w) { return w.expired(); });
    list_.push_back(std::move(observer));
  }
  // Strong references to the live observers; the list lock is released
  // before the caller runs any of them.
  std::vector<std::shared_ptr<Fn>> live() {
    std::vector<std::shared_ptr<Fn>> out;
    std::lock_guard lock(mu_);
    std::erase_if(list_, [&](const std::weak_ptr<Fn>& w) {
      auto strong = w.lock();
      if (!strong) return true;
      out.push_back(std::move(strong));
      return false;
    });
    return out;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return list_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Fn>> list_;
};

class PinsAndObservers;

// A pinned region; releasing it unpins the region once.
class RegionPin {
 public:
  RegionPin(PinsAndObservers* owner, uint64_t region_id) : owner_(owner), region_id_(region_id) {}
  RegionPin(RegionPin&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), region_id_(o.region_id_) {}
  RegionPin& operator=(RegionPin&&) = delete;
  ~RegionPin() { release(); }
  void release();
  uint64_t region_id() const { return region_id_; }

 private:
  PinsAndObservers* owner_;
  uint64_t region_id_;
};

// Pinned atoms; releasing the guard releases each pin once.
class AtomPinGuard {
 public:
  AtomPinGuard(PinsAndObservers* owner, std::vector<int64_t> ids) : owner_(owner), ids_(std::move(ids)) {}
  AtomPinGuard(AtomPinGuard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), ids_(std::move(o.ids_)) {}
  AtomPinGuard& operator=(AtomPinGuard&&) = delete;
  ~AtomPinGuard();
  const std::vector<int64_t>& ids() const { return ids_; }

 private:
  PinsAndObservers* owner_;
  std::vector<int64_t> ids_;
};

class PinsAndObservers {
 public:
  RegionPin pin_region(uint64_t region_id);
  void unpin_region(uint64_t region_id);
  bool region_in_use(uint64_t region_id) const { return regions_.contains(region_id); }
  AtomPinGuard pin_atoms(std::span<const int64_t> atom_ids);
  void unpin_atoms(std::span<const int64_t> atom_ids) { atoms_.remove(atom_ids); }
  std::optional<int64_t> first_atom_in_use(std::span<const int64_t> atom_ids) const {
    return atoms_.first_in(atom_ids);
  }

  void add_region_observer(std::weak_ptr<RegionObserver> o) { region_observers_.add(std::move(o)); }
  void add_atom_observer(std::weak_ptr<AtomObserver> o) { atom_observers_.add(std::move(o)); }
  std::vector<DeferredObject> notify_region_observers(uint64_t region_id);
  std::vector<DeferredObject> notify_atom_observers(std::span<const int64_t> atom_ids);
  size_t region_observer_count() const { return region_observers_.size(); }
  size_t atom_observer_count() const { return atom_observers_.size(); }

 private:
  FlatUseTable regions_;
  UseTable<int64_t> atoms_;
  ObserverList<RegionObserver> region_observers_;
  ObserverList<AtomObserver> atom_observers_;
};

}  // namespace dz::core
