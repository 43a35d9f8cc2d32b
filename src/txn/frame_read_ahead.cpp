#include "txn/frame_read_ahead.hpp"

#include <optional>
#include <vector>

#include "base/thread_pool.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace {
// Frames held at once (about 32 MiB decrypted): the children of the
// branches on one walk path stay far below it.
constexpr size_t kMaxHeld = 4096;
}  // namespace

void FrameReadAhead::prefetch(std::span<const PageId> ids) {
  if (ids.size() < 2 || ahead_.size() + ids.size() > kMaxHeld) return;
  std::vector<std::optional<Result<std::shared_ptr<Page>, StorageError>>> slots(ids.size());
  ThreadPool::global().run(
      ids.size(), [&](size_t i) { slots[i].emplace(manager_.read_frame(ids[i])); },
      [](size_t) { return false; });
  for (size_t i = 0; i < ids.size(); ++i) ahead_.insert_or_assign(ids[i], std::move(*slots[i]));
}

Result<std::shared_ptr<Page>, StorageError> FrameReadAhead::read(PageId id) {
  auto it = ahead_.find(id);
  if (it == ahead_.end()) return manager_.read_frame(id);
  Result<std::shared_ptr<Page>, StorageError> out = std::move(it->second);
  ahead_.erase(it);
  return out;
}

}  // namespace dz::txn
