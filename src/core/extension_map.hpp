// Per-database objects of the upper layers, kept by the database handle
// under namespaced string keys. An entry is handed out only as the type it
// was stored with; the mutex is held for the lookup or insertion alone, not
// while the object is used.
#pragma once

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace dz::core {

class ExtensionMap {
 public:
  // The object under `key`, created by `make()` when absent. Null when the
  // key holds an object of another type.
  template <class T, class Make>
  std::shared_ptr<T> get_or_insert(std::string_view key, Make&& make) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) {
      std::shared_ptr<T> made = make();
      entries_.emplace(std::string(key), Entry{made, std::type_index(typeid(T))});
      return made;
    }
    if (it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  // The object under `key` when present and of type T.
  template <class T>
  std::shared_ptr<T> get(std::string_view key) const {
    std::lock_guard lock(mu_);
    return find<T>(key);
  }

  // What a typed lookup found under a key: nothing, an object of the asked
  // type, or an object of another type (which callers usually refuse).
  enum class Presence : uint8_t { Absent, Present, OtherType };
  template <class T>
  struct Found {
    Presence presence = Presence::Absent;
    std::shared_ptr<T> object;  // set when Present
  };

  // Several reads and replacements under one hold of the mutex. Stored
  // objects are replaced whole, never changed in place, so a reader that
  // took a reference keeps a consistent object.
  class Locked {
   public:
    template <class T>
    std::shared_ptr<T> get(std::string_view key) const {
      return map_->find<T>(key);
    }
    template <class T>
    Found<T> lookup(std::string_view key) const {
      auto it = map_->entries_.find(std::string(key));
      if (it == map_->entries_.end()) return {};
      if (it->second.type != std::type_index(typeid(T))) return {Presence::OtherType, nullptr};
      return {Presence::Present, std::static_pointer_cast<T>(it->second.object)};
    }
    bool contains(std::string_view key) const { return map_->entries_.contains(std::string(key)); }
    // Stores `value` only when the key is free; false when something is there.
    template <class T>
    bool insert(std::string_view key, std::shared_ptr<T> value) {
      return map_->entries_.try_emplace(std::string(key), Entry{std::move(value), std::type_index(typeid(T))}).second;
    }
    // Stores `value` under the key, replacing whatever object is there.
    template <class T>
    void put(std::string_view key, std::shared_ptr<T> value) {
      map_->entries_.insert_or_assign(std::string(key), Entry{std::move(value), std::type_index(typeid(T))});
    }
    bool erase(std::string_view key) { return map_->entries_.erase(std::string(key)) > 0; }
    // Removes every entry whose key starts with `prefix`, whatever its type.
    size_t erase_prefix(std::string_view prefix) {
      return std::erase_if(map_->entries_, [&](const auto& e) { return e.first.starts_with(prefix); });
    }
    // Calls `visit(key, object)` for every entry of type T under `prefix`
    // until it answers false.
    template <class T, class F>
    void for_each_with_prefix(std::string_view prefix, F&& visit) const {
      for (const auto& [key, entry] : map_->entries_) {
        if (!key.starts_with(prefix) || entry.type != std::type_index(typeid(T))) continue;
        if (!visit(std::string_view(key), *std::static_pointer_cast<T>(entry.object))) return;
      }
    }
    // The same over entries of any type: `visit(key, type, object)`.
    template <class F>
    void for_each_any_with_prefix(std::string_view prefix, F&& visit) const {
      for (const auto& [key, entry] : map_->entries_) {
        if (!key.starts_with(prefix)) continue;
        if (!visit(std::string_view(key), entry.type, static_cast<const void*>(entry.object.get()))) return;
      }
    }
    // How many references share the object under `key` (0 when absent).
    long use_count(std::string_view key) const {
      auto it = map_->entries_.find(std::string(key));
      return it == map_->entries_.end() ? 0 : it->second.object.use_count();
    }

   private:
    friend class ExtensionMap;
    Locked(ExtensionMap* map, std::unique_lock<std::mutex> lock) : map_(map), lock_(std::move(lock)) {}
    ExtensionMap* map_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(this, std::unique_lock(mu_)); }
  // Without waiting: none when another thread holds the mutex.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(this, std::move(lock));
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
  };

  template <class T>
  std::shared_ptr<T> find(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace dz::core
