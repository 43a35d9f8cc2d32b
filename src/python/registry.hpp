// Everything the module publishes, in publication order. Entries of classes
// and functions that are not built yet are empty and skipped, so `__all__`
// keeps the fixed order with the missing names left out.
#pragma once

#include <span>

#include "python/pending_error.hpp"

namespace dz::py {

enum class ExportKind { Version, Exception, Function, Class };

struct ExportEntry {
  const char* name;
  ExportKind kind;
  ClassAccessor exception = nullptr;   // Exception
  PyMethodDef* function = nullptr;     // Function
  PyTypeObject* (*type)() = nullptr;   // Class

  bool built() const {
    switch (kind) {
      case ExportKind::Version: return true;
      case ExportKind::Exception: return exception != nullptr;
      case ExportKind::Function: return function != nullptr;
      case ExportKind::Class: return type != nullptr;
    }
    return false;
  }
};

std::span<const ExportEntry> module_exports();

}  // namespace dz::py
