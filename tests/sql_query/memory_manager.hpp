// An in-memory transaction manager with fixed test keys, shared by the
// fixtures of the SQL execution tests.
#pragma once

#include <cstddef>
#include <memory>

#include "txn/manager.hpp"

namespace dz::sql::testing {

// Throws std::runtime_error when the manager cannot be created.
std::unique_ptr<txn::TxnManager> make_memory_manager(size_t cache_pages);

}  // namespace dz::sql::testing
