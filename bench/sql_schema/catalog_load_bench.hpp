#pragma once

#include "bench_support.hpp"

namespace bench {

// Prints the cold catalog load against SQLite's first prepare, and the
// reuse checks of a loaded catalog.
void run_catalog_load(const Options& o);

}  // namespace bench
