// The Python class `MockEmbedder` over the engine's native mock embedder,
// which regions bound to it use directly, without any call into Python.
#pragma once

#include <memory>

#include "mem/embed/mock_embedder.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* mock_embedder_type();  // borrowed, created on first use

// The native embedder of a `MockEmbedder` object; null for any other object.
std::shared_ptr<mem::MockEmbedder> native_mock_embedder(PyObject* obj);

// A list of lists of float, one per vector.
ObjResult py_list_from_vectors(const std::vector<mem::Embedding>& vectors);

}  // namespace dz::py
