// Maintenance operations report a cancellation one way, whichever layer
// noticed the token: the SQL engine polls the same token inside long
// statements and reports it wrapped in its own error.
#pragma once

#include "mem/error/memory_error.hpp"

namespace dz::mem {

inline MemoryError settle_cancellation(MemoryError error) {
  if (error.is(MemoryErrorKind::Sql) && error.sql_error() && error.sql_error()->is_interrupted())
    return MemoryError::interrupted();
  return error;
}

// Applies `settle_cancellation` to a failed result.
template <class T>
Result<T, MemoryError> settled(Result<T, MemoryError> result) {
  if (!result) return fail(settle_cancellation(std::move(result).error()));
  return result;
}

}  // namespace dz::mem
