// Large pages for the buffers a session fills with a whole table's
// entries: with 2 MiB pages, filling tens of megabytes takes a few dozen
// page faults instead of thousands.
#pragma once

#include <cstddef>

namespace dz::sync {

// Asks for large pages under the whole 2 MiB pages inside [p, p + bytes).
// Only a hint, and only for memory not yet touched: call it on a buffer's
// reserved room before filling it.
void advise_large_pages(void* p, size_t bytes);

}  // namespace dz::sync
