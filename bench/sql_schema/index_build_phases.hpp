#pragma once

#include "bench_support.hpp"
#include "sql/schema/table_schema.hpp"

namespace bench {

// Where an index build spends its time, each phase in a write transaction
// that is dropped afterwards: scanning the table into index entries, then
// writing those entries into a new tree in the order they were collected
// (what the build does) and, for comparison, in key order.
struct PhaseFigures {
  double collect = 0;
  double write_collected_order = 0;
  double write_key_order = 0;
};

// `table` already lists `index` (its last index).
PhaseFigures measure_phases(dz::txn::TxnManager& m, const dz::sql::TableSchema& table, const dz::sql::IndexDef& index);

}  // namespace bench
