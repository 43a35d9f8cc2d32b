// How much of the calling thread's stack is left. Walks whose depth follows
// the statement text (the parser, the conversion, the evaluator, subquery
// execution) test it before they recurse, so that a thread with a smaller
// stack than the statement needs (a pool worker, an embedder's thread, a
// sanitizer build's larger frames) gets an error instead of a crash.
#pragma once

#include <cstddef>

namespace dz {

// The room each recursive step keeps in reserve below it: enough for the
// deepest non-checking callee (a sort, a page read, a sanitizer report).
// Sanitizer builds' frames are several times larger. A thread whose whole
// stack is small keeps a quarter of it instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackReserve = 1024 * 1024;
#else
inline constexpr size_t kStackReserve = 256 * 1024;
#endif

// Whether the reserve remains below the caller's frame. True when the
// thread's stack bounds cannot be learnt.
bool stack_has_room();

}  // namespace dz
