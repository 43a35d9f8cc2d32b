// The proof that an operation holds the database's engine lock. Every
// memory operation of every engine on one database (and backup, compaction)
// serialises on that lock. State an operation removes while holding it
// (detached regions with their embedders, emptied sealed caches, what the
// key stores' observers hand back) goes onto the guard's deferred list and
// is destroyed only after the lock is released, so no destructor ever runs
// under the lock.
#pragma once

#include <memory>
#include <mutex>

#include "core/database.hpp"
#include "core/key_stores.hpp"
#include "core/pins.hpp"

namespace dz::mem {

class EngineLockGuard {
 public:
  // Waits for the engine lock.
  explicit EngineLockGuard(std::shared_ptr<core::DatabaseHandle> db);
  // Releases the lock first, then destroys the deferred objects in the
  // order they were appended.
  ~EngineLockGuard();
  EngineLockGuard(const EngineLockGuard&) = delete;
  EngineLockGuard& operator=(const EngineLockGuard&) = delete;

  core::DatabaseHandle& database() const { return *db_; }
  const std::shared_ptr<core::DatabaseHandle>& database_ref() const { return db_; }

  // What an erasing call of the key stores appends to.
  core::CallerContext context() { return core::CallerContext{deferred_}; }
  void defer(core::DeferredObject object);
  template <class T>
  void defer(std::unique_ptr<T> object) {
    if (object) defer(core::DeferredObject(std::shared_ptr<T>(std::move(object))));
  }

  // Takes the database's memory write lock (after the engine lock, which
  // this guard holds). Release it before the guard goes.
  std::unique_lock<std::mutex> lock_memory_write() const { return std::unique_lock(db_->memory_write_lock()); }

 private:
  std::shared_ptr<core::DatabaseHandle> db_;
  std::unique_lock<std::mutex> lock_;
  core::DeferredReleaseList deferred_;
};

}  // namespace dz::mem
