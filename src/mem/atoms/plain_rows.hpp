// The stored rows of a plaintext region's filtered fetch, undecoded, for a
// reader of a few payload fields (the audit chain's verification) that
// would otherwise decode every payload whole only to look at a dozen
// scalars.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/exec/execution_result.hpp"

namespace dz::mem {

// The rows fetch_rows decodes, in the same order, with the same statements,
// cells as `AtomHit::from_plain_row` takes them. None when the region is
// encrypted or a read limit is open on the thread: those reads open or
// charge each atom as they decode it, which fetch_rows does.
// Requires: options.newest unset.
Result<std::optional<sql::QueryResult>, MemoryError> fetch_plain_rows(MemoryEngine& engine,
                                                                      std::string_view region_name,
                                                                      const FetchOptions& options);

}  // namespace dz::mem
