#include "base/live_buffers.hpp"

namespace dz::live_buffers {

// Nothing is recorded outside test programs.
__attribute__((weak)) void on_create(const void*, Reader) noexcept {}
__attribute__((weak)) void on_destroy(const void*) noexcept {}

}  // namespace dz::live_buffers
