#include "sql/ddl/index_fill.hpp"

#include <functional>
#include <optional>

#include "sql/schema/gin_keys.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/key_order_fill.hpp"

namespace dz::sql::ddl {

namespace {

bool cancelled(const CancelFlag* flag) { return flag != nullptr && flag->is_cancelled(); }

// A scan callback that parks the first error of `step` and stops.
template <class Step>
auto parking(std::optional<SqlError>& parked, Step step) {
  return [&parked, step](ByteSpan key, ByteSpan row) mutable -> Result<bool, SqlError> {
    auto done = step(key, row);
    if (!done) {
      parked = std::move(done).error();
      return false;
    }
    return true;
  };
}

Result<CollectedRows, SqlError> collect_with(const IndexBuildContext& ctx,
                                             const std::function<Result<void, SqlError>(const ScanVisitor&)>& scan) {
  CollectedRows out;
  std::vector<Value> scratch;
  std::optional<SqlError> parked;
  auto scanned = scan(parking(parked, [&](ByteSpan key, ByteSpan row) -> Result<void, SqlError> {
    if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    if (!DZ_TRY(row_is_indexed(ctx, key, row, scratch))) return {};
    out.rows.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), std::vector<uint8_t>(row.begin(), row.end()));
    return {};
  }));
  // The row's own error first: the scan only reports that it was stopped.
  if (parked) return fail(std::move(*parked));
  if (!scanned) return fail(std::move(scanned).error());
  return out;
}

}  // namespace

Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index) {
  const std::string tree = index_tree_name(table.name, index.name);
  const IndexBuildContext ctx = DZ_TRY(build_index(table, index, scope.catalog.cancel_flag()));
  if (index.is_inverted()) return build_fts_index_for_table(ctx, scope.catalog, tree);
  const uint64_t rows = DZ_TRY(scope.txn().table_entry_count(table.name));
  return fill_btree_index_in_key_order(ctx, scope.catalog, tree, rows);
}

Result<CollectedRows, SqlError> collect_index_rows(const IndexBuildContext& ctx, CatalogSnapshot& snapshot,
                                                   std::string_view physical_table) {
  if (!ctx.index->is_inverted()) {
    EntryGatherer gather(ctx, 0);
    std::optional<SqlError> parked;
    auto scanned = snapshot.scan_tree(physical_table, [&](ByteSpan key, ByteSpan row) -> Result<void, SqlError> {
      auto added = gather.add(key, row);
      if (!added) {
        parked = std::move(added).error();
        return fail(SqlError::interrupted());
      }
      // Past the arena's reach the rows are kept instead (below).
      if (gather.full) return fail(SqlError::interrupted());
      return {};
    });
    if (parked) return fail(std::move(*parked));
    if (!gather.full) {
      if (!scanned) return fail(std::move(scanned).error());
      CollectedRows out;
      out.sorted.emplace();
      out.sorted->arena = gather.take_arena();
      out.sorted->order = out.sorted->arena.key_order();
      return out;
    }
  }
  return collect_with(ctx, [&](const ScanVisitor& visit) -> Result<void, SqlError> {
    return snapshot.scan_tree(physical_table, [&](ByteSpan key, ByteSpan row) -> Result<void, SqlError> {
      // The visitor stops only after parking the row's error.
      const bool go_on = DZ_TRY(visit(key, row));
      if (!go_on) return fail(SqlError::interrupted());
      return {};
    });
  });
}

Result<CollectedRows, SqlError> collect_index_rows_in_txn(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                          std::string_view physical_table) {
  return collect_with(ctx, [&](const ScanVisitor& visit) { return txn.table_scan_from(physical_table, {}, visit); });
}

Result<void, SqlError> write_index_rows(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                        const CollectedRows& rows) {
  if (rows.sorted) return write_sorted_entries(ctx, txn, tree, rows.sorted->arena, rows.sorted->order);
  if (ctx.index->is_inverted()) {
    fts::InvertedRows inverted;
    const auto& kind = ctx.index->kind.inverted;
    inverted.kind = kind.kind == InvertedIndexKind::Kind::Gin ? fts::INVERTED_KIND_GIN : fts::INVERTED_KIND_FTS;
    inverted.config = kind.kind == InvertedIndexKind::Kind::Gin ? static_cast<uint8_t>(kind.opclass) : kind.config_id;
    IndexBuildMaterial material = std::move(inverted);
    std::vector<Value> scratch, row_key;
    for (const auto& [key, row] : rows.rows) {
      DZ_CHECK(build_index_entries_for_row(ctx, key, row, scratch, row_key, material));
    }
    fts::IndexBuildDef def{ctx.index->name, ctx.index->unique};
    return fts::build_fts_index(def, ctx.cancel, txn, tree, std::get<fts::InvertedRows>(material), &json_gin_keys);
  }
  EntryGatherer gather(ctx, rows.count());
  for (const auto& [key, row] : rows.rows) {
    DZ_CHECK(gather.add(key, row));
    if (gather.full) break;
  }
  if (!gather.full) return write_in_key_order(ctx, txn, tree, gather.arena());
  IndexBuildMaterial material = IndexEntryArena();
  std::vector<Value> scratch, row_key;
  for (const auto& [key, row] : rows.rows) DZ_CHECK(build_index_entries_for_row(ctx, key, row, scratch, row_key, material));
  const auto& entries = std::get<IndexEntryArena>(material);
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool fresh = DZ_TRY(txn.table_insert(tree, entries.key(i), entries.value(i), false));
    if (ctx.index->unique && !fresh) return fail(SqlError::unique_violation(ctx.index->name));
  }
  return {};
}

}  // namespace dz::sql::ddl
