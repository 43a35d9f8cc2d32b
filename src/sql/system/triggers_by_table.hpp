// The trigger definitions of every table, ordered by (table name, trigger
// name) bytes; shared by the two trigger tables.
#pragma once

#include <vector>

#include "sql/system/scan_frame.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql::system {

inline Result<std::vector<const TriggerDef*>, SqlError> triggers_by_table(const Schema& schema,
                                                                          const CancelFlag* cancel) {
  DZ_CHECK(poll(cancel));
  std::vector<const TriggerDef*> refs;
  for (const auto& [table, defs] : schema.triggers) {
    for (const TriggerDef& def : defs) refs.push_back(&def);
  }
  return sort_refs(
      std::move(refs),
      [](const TriggerDef* a, const TriggerDef* b) {
        const Ordering by_table = compare_bytes(a->target, b->target);
        return by_table != Ordering::Equal ? by_table : compare_bytes(a->name, b->name);
      },
      cancel);
}

}  // namespace dz::sql::system
