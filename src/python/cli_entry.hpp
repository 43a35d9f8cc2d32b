// The module function behind the `dadidazod` console script.
#pragma once

#include <Python.h>

namespace dz::py {

extern PyMethodDef kCliMainDef;

}  // namespace dz::py
