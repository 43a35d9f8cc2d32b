#include "sql/access/execute_access_path.hpp"

#include <atomic>

#include "sql/access/scan_variants.hpp"

namespace dz::sql {

namespace {

std::atomic<uint8_t> g_shortcuts_off{0};
std::atomic<uint64_t> g_where_column_checks{0};

}  // namespace

void set_access_shortcuts(AccessShortcuts s) {
  g_shortcuts_off.store(static_cast<uint8_t>((s.scan_filters ? 0 : 1) | (s.compiled_predicates ? 0 : 2) |
                                             (s.fused_forms ? 0 : 4) | (s.key_order_reads ? 0 : 8) |
                                             (s.rows_in_runs ? 0 : 16)));
}

uint64_t where_column_checks() { return g_where_column_checks.load(std::memory_order_relaxed); }

AccessShortcuts access_shortcuts() {
  const uint8_t off = g_shortcuts_off.load();
  return AccessShortcuts{(off & 1) == 0, (off & 2) == 0, (off & 4) == 0, (off & 8) == 0, (off & 16) == 0};
}

Result<AccessRows, SqlError> execute_access_path(ScanSource& source, const TableSchema& table, const Expr* where,
                                                 std::optional<uint64_t> limit, const AccessPath& path,
                                                 const PlannedDecode* planned, KeyWalk walk) {
  // A misspelt column fails the statement whether or not any row is read.
  if (where != nullptr) {
    g_where_column_checks.fetch_add(1, std::memory_order_relaxed);
    DZ_CHECK(check_where_columns(*where, table.ensure_column_map()));
  }
  return execute_checked_access_path(source, table, where, limit, path, planned, walk);
}

Result<AccessRows, SqlError> execute_checked_access_path(ScanSource& source, const TableSchema& table,
                                                         const Expr* where, std::optional<uint64_t> limit,
                                                         const AccessPath& path, const PlannedDecode* planned,
                                                         KeyWalk walk) {
  const ScanCall call{source, table, where, limit, planned, walk.direction == KeyDirection::Backward,
                      walk.tied_columns, walk.pass_over};
  AccessRows rows = DZ_TRY(std::visit(
      [&](const auto& p) -> Result<AccessRows, SqlError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, path::FullScan>) {
          if (call.full(0)) return AccessRows{{}, where != nullptr};
          return run_full_scan(call);
        } else if constexpr (std::is_same_v<T, path::PkLookup>) {
          return run_pk_lookup(call, p);
        } else if constexpr (std::is_same_v<T, path::PkList>) {
          if (call.full(0)) return AccessRows{{}, true};
          return run_pk_list(call, p);
        } else if constexpr (std::is_same_v<T, path::KeyList>) {
          if (call.full(0)) return AccessRows{{}, true};
          return run_key_list(call, p);
        } else if constexpr (std::is_same_v<T, path::PkPrefix>) {
          if (call.full(0)) return AccessRows{{}, true};
          return run_pk_prefix(call, p);
        } else if constexpr (std::is_same_v<T, path::PkRange>) {
          if (call.full(0)) return AccessRows{{}, true};
          return run_pk_range(call, p);
        } else if constexpr (std::is_same_v<T, path::IndexScan>) {
          return run_index_scan(call, p);
        } else {
          static_assert(std::is_same_v<T, path::InvertedScan>);
          return run_inverted_scan(call, p);
        }
      },
      path));
  // A cancel that came after the last test point of a walk still fails the
  // statement: no rows of a cancelled scan are returned.
  if (source.cancelled()) return fail(SqlError::interrupted());
  return rows;
}

Result<AccessRows, SqlError> execute_access_path(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                                 std::optional<uint64_t> limit, const AccessPath& path,
                                                 const PlannedDecode* planned, KeyWalk walk) {
  ReadScanSource source(txn);
  return execute_access_path(source, table, where, limit, path, planned, walk);
}

}  // namespace dz::sql
