// VectorIndex (an immutable in-memory ANN index over a float32 matrix) and
// Filter (a conjunctive attribute filter for its searches).
#pragma once

#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* vector_index_type();
PyTypeObject* filter_type();

}  // namespace dz::py
