#pragma once

#include "bench_support.hpp"

namespace bench {

// Prints index builds over one large table against SQLite's CREATE INDEX.
void run_index_build(const Options& o);

}  // namespace bench
