#include "live_buffer_registry.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/live_buffers.hpp"

namespace dz {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, live_buffers::Reader> live;
  size_t made = 0;
};

// Never destroyed: buffers of static objects may announce their end after
// every other static is gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

namespace live_buffers {

void on_create(const void* owner, Reader reader) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live[owner] = reader;
  ++r.made;
}

void on_destroy(const void* owner) noexcept {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(owner);
}

}  // namespace live_buffers

namespace mem::testing {

size_t live_buffer_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

size_t live_buffers_made() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.made;
}

bool live_buffers_hold(std::string_view needle) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string bytes;
  for (const auto& [owner, reader] : r.live) {
    bytes.clear();
    reader(owner, bytes);
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace mem::testing
}  // namespace dz
