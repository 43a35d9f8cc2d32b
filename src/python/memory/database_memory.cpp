// `Database.memory()`: the one memory engine of an open database, opened
// on first use and shared by every `Database` object of the file through
// the object's slot and the registry's weak reference.
#include "core/database.hpp"
#include "python/database_methods.hpp"
#include "python/error_mapping.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/open_databases.hpp"

namespace dz::py {

namespace {

// Requires: the interpreter lock is not held.
Result<EngineRef, mem::MemoryError> find_or_open_engine(const std::shared_ptr<core::DatabaseHandle>& handle) {
  const std::optional<std::string> canonical = canonical_database_path(handle->path());
  if (canonical) {
    if (auto live = registered_memory_engine(*canonical)) return std::static_pointer_cast<mem::MemoryEngine>(live);
  }
  EngineRef opened = DZ_TRY(mem::MemoryEngine::open(handle));
  if (!canonical) return opened;
  return std::static_pointer_cast<mem::MemoryEngine>(register_memory_engine(*canonical, handle.get(), opened));
}

}  // namespace

PyObject* db_memory(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    std::shared_ptr<DatabaseBinding> binding = DZ_PY_TRY(require_open(db));
    if (db.memory) return wrap_memory(std::static_pointer_cast<mem::MemoryEngine>(db.memory));
    std::shared_ptr<core::DatabaseHandle> handle = binding->handle;
    binding.reset();
    auto engine = without_gil([&] {
      auto found = find_or_open_engine(handle);
      handle.reset();
      return found;
    });
    if (!engine) return py_fail(raise_memory_error(engine.error()));
    if (!db.memory) db.memory = *engine;
    return wrap_memory(std::move(*engine));
  });
}

}  // namespace dz::py
