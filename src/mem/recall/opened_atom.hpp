// The candidate record of recall: one atom of the candidate pool with its
// stored fields, its distance to the query vector and its keyword score.
// Plaintext candidates are decoded from rows of the candidate query;
// encrypted ones come out of the sealed window as the very same record.
// Kind, text and payload are wiped when a candidate is released.
#pragma once

#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

// `score` holds the atom's importance (its stored `score` column).
using OpenedAtom = SealedCandidate;

}  // namespace dz::mem
