// How deep views are read inside one another on this thread: a view run as
// a query of its own counts while it runs, and a source whose body is taken
// merged through the views inside it counts each of them against the same
// limit, so that a chain of views too deep to read stays refused whichever
// road reads it.
#pragma once

#include <cstdint>

namespace dz::sql {

inline constexpr uint32_t kMaxViewDepth = 32;

// The views running as queries of their own on this thread.
uint32_t views_being_read();

}  // namespace dz::sql
