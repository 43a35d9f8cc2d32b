// A least-recently-used map from text keys to values with a fixed capacity.
// Lookups take a string_view, so a hit costs one hash and no allocation. The
// index's keys view the texts held by the list nodes, which never move while
// they are in the list.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace dz {

template <class V>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {}
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

  // The value under `key`, made the most recently used; null when absent.
  V* get(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value without touching the order; null when absent.
  const V* peek(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Stores `value` under `key` as the most recently used. Returns the value
  // that was stored under the same key, if any; a new key in a full map
  // evicts the least recently used entry first.
  std::optional<V> put(std::string key, V value) {
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return std::exchange(it->second->second, std::move(value));
    }
    if (capacity_ == 0) return std::nullopt;
    if (order_.size() >= capacity_) {
      index_.erase(std::string_view(order_.back().first));
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    return std::nullopt;
  }

  bool contains(std::string_view key) const { return index_.contains(key); }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<std::string, V>;
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
};

}  // namespace dz
