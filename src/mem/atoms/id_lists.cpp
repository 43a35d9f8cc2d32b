#include "mem/atoms/id_lists.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

namespace dz::mem {
namespace {

std::string join_with(std::span<const int64_t> ids, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += sep;
    out += std::to_string(ids[i]);
  }
  return out;
}

}  // namespace

std::string join_ids(std::span<const int64_t> ids) { return join_with(ids, ","); }
std::string join_ids_spaced(std::span<const int64_t> ids) { return join_with(ids, ", "); }

std::vector<int64_t> sorted_ids(std::span<const int64_t> ids) {
  std::vector<int64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<void, MemoryError> check_unique_ids(std::span<const int64_t> ids) {
  absl::flat_hash_set<int64_t> seen;
  seen.reserve(ids.size());
  for (int64_t id : ids) {
    if (!seen.insert(id).second) {
      return fail(MemoryError::invalid_data("atom ids must be unique; duplicate id " + std::to_string(id)));
    }
  }
  return {};
}

}  // namespace dz::mem
