#include "sql/compiled/counters.hpp"

namespace dz::sql {

CompiledCounters& compiled_counters() {
  static CompiledCounters counters;
  return counters;
}

}  // namespace dz::sql
