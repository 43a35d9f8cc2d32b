// The truth rule of CHECK constraints, shared by every writer.
#pragma once

#include "sql/types/value.hpp"

namespace dz::sql {

// A CHECK fails on FALSE and on the INTEGER 0; NULL and every other value
// pass.
inline bool check_constraint_fails(const Value& v) {
  if (v.is(ValueKind::Boolean)) return !v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() == 0;
  return false;
}

}  // namespace dz::sql
