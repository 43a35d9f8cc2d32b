#include "base/stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace dz {
namespace {

// The lowest usable address of this thread's stack (stacks grow down on
// every platform we build for) and the room to keep above it, learnt once
// per thread; a floor of 0 when unknown.
struct StackBounds {
  uintptr_t floor = 0;
  size_t reserve = 0;
};

StackBounds learn_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* base = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return {};
  return {reinterpret_cast<uintptr_t>(base), std::min(kStackReserve, size / 4)};
}

}  // namespace

bool stack_has_room() {
  thread_local const StackBounds bounds = learn_bounds();
  if (bounds.floor == 0) return true;
  // The frame address, not a local's: sanitizers may keep locals on a
  // separate heap stack.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > bounds.floor && here - bounds.floor >= bounds.reserve;
}

}  // namespace dz
