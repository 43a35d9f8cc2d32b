// Per-database objects of the upper layers, kept by the database handle
// under namespaced string keys. An entry is handed out only as the type it
// was stored with; the mutex is held for the lookup or insertion alone, not
// while the object is used.
#pragma once

#include <memory>
#include <mutex>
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
    auto it = entries_.find(std::string(key));
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }

 private:
  struct Entry {
    std::shared_ptr<void> object;
    std::type_index type;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace dz::core
