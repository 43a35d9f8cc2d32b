#include <stdexcept>

#include "sql/schema/schema.hpp"

namespace dz::sql {

// Parent table name -> (folded child table name, position of the foreign
// key in the child's list), for the generation it was built at.
struct FkChildrenCache {
  absl::flat_hash_map<std::string, std::vector<std::pair<std::string, size_t>>> by_parent;
};

namespace {

std::shared_ptr<FkChildrenCache> build_fk_children(const TableMap& tables) {
  auto cache = std::make_shared<FkChildrenCache>();
  for (const auto& [key, table] : tables) {
    for (size_t i = 0; i < table.foreign_keys.size(); ++i) {
      cache->by_parent[table.foreign_keys[i].foreign_table].emplace_back(key, i);
    }
  }
  return cache;
}

}  // namespace

std::vector<FkChild> Schema::fk_children(std::string_view parent) const {
  if (fk_children_cache == nullptr || fk_children_generation != generation) {
    fk_children_cache = build_fk_children(tables);
    fk_children_generation = generation;
  }
  for (int attempt = 0;; ++attempt) {
    // Held while the list is resolved: a rebuild in between cannot free it.
    const std::shared_ptr<FkChildrenCache> cache = fk_children_cache;
    std::vector<FkChild> out;
    auto it = cache->by_parent.find(std::string(parent));
    if (it == cache->by_parent.end()) return out;
    out.reserve(it->second.size());
    bool stale = false;
    for (const auto& [child_key, index] : it->second) {
      auto child = tables.find(child_key);
      if (child == tables.end() || index >= child->second.foreign_keys.size()) {
        stale = true;
        break;
      }
      out.push_back(FkChild{&child->second, &child->second.foreign_keys[index]});
    }
    if (!stale) return out;
    // The table map changed without a new generation: build it again once.
    if (attempt > 0) throw std::logic_error("foreign-key map out of step with the table map");
    fk_children_cache = build_fk_children(tables);
  }
}

}  // namespace dz::sql
