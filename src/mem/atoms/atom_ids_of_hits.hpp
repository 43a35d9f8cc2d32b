// The atom ids of a run of hits, in hit order: what the provenance and
// attestation reads that follow a recall are asked about.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mem/atoms/atom_records.hpp"

namespace dz::mem {

std::vector<int64_t> atom_ids_of_hits(std::span<const AtomHit> hits);

}  // namespace dz::mem
