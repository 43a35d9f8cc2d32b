// The virtual, read-only catalog tables SQL can select from. None is
// stored: every scan computes its whole result from the statement's Schema
// (or from the time-zone database) and keeps nothing between calls. Each
// loaded Schema carries its own registry of the nine tables, registered
// last by the load through the registrar that `install_system_tables`
// installs.
//
// Scans poll the cancel flag at entry, before every 64th row (or listed
// zone) and once at the end; a set flag releases what was built and fails
// with the interrupted error. Catalog scans sort references to the catalog
// entries by name bytes (the shorter of two names that agree first), never
// copies of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class SystemTable {
 public:
  virtual ~SystemTable() = default;
  // The SQL name, lower case; the schema-qualified ones keep the dot.
  virtual std::string_view name() const = 0;
  // The column names every scan returns, in order.
  virtual std::span<const std::string_view> columns() const = 0;
  // The complete result, or the interrupted error.
  virtual Result<QueryResult, SqlError> scan(const Schema& schema, const CancelFlag* cancel) const = 0;
};

// Installs the registrar that every catalog load calls; idempotent.
void install_system_tables();
// Registers the nine tables in the Schema, in their fixed order.
void register_all_system_tables(Schema& schema);

// The view map's keys, borrowed, in the map's iteration order.
std::vector<std::string_view> collect_view_names(const ViewMap& views);
// Every table definition of the map, borrowed, in its iteration order.
std::vector<const TableSchema*> collect_table_refs(const TableMap& tables);

// Pins the instant the time-zone tables read (Unix seconds) instead of the
// system clock; none returns to the clock. For tests.
void pin_zone_scan_instant_for_testing(std::optional<int64_t> unix_seconds);
// Trips a scan's cancel flag at the n-th cancellation poll (from 1) of the
// scans that run with a flag from now on; 0 disarms. For tests.
void trip_cancel_at_scan_poll_for_testing(uint64_t n);

}  // namespace dz::sql
