// The atom dict, the Python form of one atom to store, and the entry lists
// of the keyed batches.
#pragma once

#include <vector>

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// Reads "kind", "text", "payload", "importance", "confidence",
// "created_at", "expires_at", "immutable", "embedding" in that order; the
// first failure is the conversion's own exception, with no note.
PyResult<mem::AtomInput> atom_input_from_dict(PyObject* dict);

// The argument's TypeError unless `obj` is a dict (or subclass).
PyResult<void> check_atom_dict(PyObject* obj, const char* param);

// `atom` must be a dict (or subclass); else the argument's TypeError.
PyResult<mem::AtomInput> atom_arg(PyObject* obj, const char* param);

// A sequence (never a str) of atom dicts.
PyResult<std::vector<mem::AtomInput>> atoms_arg(PyObject* obj, const char* param);

// A sequence of (atom dict, str key) tuples.
PyResult<std::vector<mem::KeyedEntry>> keyed_entries_arg(PyObject* obj, const char* param);

}  // namespace dz::py
