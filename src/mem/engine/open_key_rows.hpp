// The key columns of an encrypted atom table as the engine open read them
// for its key reconciliation, kept per table in the database's extension
// map with the table's state at that read. A count of a kind in the same
// state needs no second walk of the table: its rows (and so their region,
// kind, expiry and key binding) are those the open read, and only their
// keys' liveness is asked of the key store again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"

namespace dz::mem {

struct OpenKeyRow {
  KeyBinding binding;  // the atom id, its key slot and generation
  int64_t region_id = 0;
  std::string kind;
  std::optional<int64_t> expires_at;  // microseconds
};

struct OpenKeyRows {
  AtomTableState state;
  std::vector<OpenKeyRow> rows;  // ascending id
};

// Keeps `rows` for `table` in `state`, replacing what was kept before.
void keep_open_key_rows(core::DatabaseHandle& db, std::string_view table, std::shared_ptr<OpenKeyRows> rows);

// The rows kept for `table` when the table is still in `state`; null
// otherwise. Rows kept in an older state are dropped: a table's state never
// comes back.
std::shared_ptr<const OpenKeyRows> open_key_rows_in_state(core::DatabaseHandle& db, std::string_view table,
                                                          const AtomTableState& state);

// The live atoms of `kind` in the region among the kept rows: those not
// expired at `now` whose keys the key store holds live for them.
Result<uint64_t, MemoryError> count_kept_live(core::DatabaseHandle& db, const OpenKeyRows& rows, int64_t region_id,
                                              std::string_view kind, int64_t now, const CancelFlag& cancel);

// How many counts were answered from kept rows (tests).
uint64_t counts_from_open_key_rows();

}  // namespace dz::mem
