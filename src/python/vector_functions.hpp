// The module's vector functions and the input rules they share with
// VectorIndex: metric names and checked float32 vectors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "python/numpy_api.hpp"

namespace dz::py {

enum class VectorMetric : uint8_t { L2 = 0, Inner = 1, Cosine = 2 };

const char* vector_metric_name(VectorMetric metric);
PyResult<VectorMetric> parse_vector_metric(std::string_view text);

// A contiguous, finite copy of a 1-dimensional float32 array; messages name
// the argument ("{} must be C-contiguous", "{} contains non-finite values").
PyResult<std::vector<float>> vector_from_array(const char* name, PyArrayObject* array);

extern PyMethodDef kVectorL2SquaredDef;
extern PyMethodDef kVectorInnerProductDef;
extern PyMethodDef kVectorCosineDef;
extern PyMethodDef kVectorDistanceDef;
extern PyMethodDef kVectorNormalizeDef;

}  // namespace dz::py
