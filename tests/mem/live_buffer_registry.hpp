// The registry of live zeroizing buffers this test program keeps: its
// definitions of the buffers' announcements replace the library's silent
// ones at link time.
#pragma once

#include <cstddef>
#include <string_view>

namespace dz::mem::testing {

size_t live_buffer_count();
// Zeroizing buffers made since the program started (moves included).
size_t live_buffers_made();
// Whether any live zeroizing buffer holds `needle` now.
bool live_buffers_hold(std::string_view needle);

}  // namespace dz::mem::testing
