#include "mem/engine/engine_lock_guard.hpp"

namespace dz::mem {

EngineLockGuard::EngineLockGuard(std::shared_ptr<core::DatabaseHandle> db)
    : db_(std::move(db)), lock_(db_->engine_lock()) {}

EngineLockGuard::~EngineLockGuard() {
  lock_.unlock();
  // Destroyed front to back, in the order they were appended.
  std::vector<core::DeferredObject> objects = deferred_.take();
  for (auto& object : objects) object.reset();
}

void EngineLockGuard::defer(core::DeferredObject object) {
  if (!object) return;
  core::DeferredBorrow borrow(deferred_);
  borrow.objects().push_back(std::move(object));
}

}  // namespace dz::mem
