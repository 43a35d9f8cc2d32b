// Zeroizing buffers announce themselves while they live. Release builds
// ignore the announcements; a test program links its own registry in their
// place (these definitions are weak), so that a test can show that no live
// buffer still holds content that was erased.
#pragma once

#include <string>

namespace dz::live_buffers {

// Appends the bytes the buffer at `owner` holds now.
using Reader = void (*)(const void* owner, std::string& out);

void on_create(const void* owner, Reader reader) noexcept;
void on_destroy(const void* owner) noexcept;

}  // namespace dz::live_buffers
