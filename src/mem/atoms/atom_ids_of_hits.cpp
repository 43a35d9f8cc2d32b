#include "mem/atoms/atom_ids_of_hits.hpp"

namespace dz::mem {

std::vector<int64_t> atom_ids_of_hits(std::span<const AtomHit> hits) {
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const AtomHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

}  // namespace dz::mem
