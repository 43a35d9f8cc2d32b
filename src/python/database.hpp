// The Python class `Database`: one `connect` result. Its methods check the
// owner thread and that the object is open, then either use the binding's
// SQL connection under the binding's lock (statements) or call the database
// handle directly (administration, keys), with the interpreter lock released
// around engine work.
#pragma once

#include "python/database_binding.hpp"

namespace dz::py {

PyTypeObject* database_type();  // borrowed, created on first use

// A new `Database` object holding the state.
ObjResult wrap_database(DatabaseState&& state);

extern PyMethodDef kConnectDef;

}  // namespace dz::py
