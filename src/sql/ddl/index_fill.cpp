#include "sql/ddl/index_fill.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"

namespace dz::sql::ddl {

namespace {

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool cancelled(const CancelFlag* flag) { return flag != nullptr && flag->is_cancelled(); }

// Entries of the rows the index covers, gathered in table order. Nothing
// when the arena would pass its 32-bit reach.
Result<std::optional<CompactEntryArena>, SqlError> gather_entries(DdlScope& scope, const IndexBuildContext& ctx,
                                                                  uint64_t rows) {
  CompactEntryArena arena(rows);
  std::vector<Value> scratch;
  std::vector<Value> row_key;
  std::vector<uint8_t> entry_key;
  bool overflow = false;
  std::optional<SqlError> row_error;
  auto per_row = [&](ByteSpan key, ByteSpan row) -> Result<void, SqlError> {
    if (cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    if (ctx.predicate_plan) {
      DZ_CHECK(index_key_values_from_row(*ctx.predicate_plan, key, row, scratch, &ctx.session));
      if (!DZ_TRY(eval_index_key_exprs(*ctx.index, scratch, *ctx.column_map, &ctx.session))) return {};
    }
    DZ_CHECK(index_key_values_from_row(ctx.key_plan, key, row, scratch, &ctx.session));
    row_key.clear();
    for (size_t p : ctx.row_key_columns) row_key.push_back(scratch[p]);
    DZ_TRY(build_index_key(entry_key, *ctx.index, scratch, row_key, *ctx.table, &ctx.session));
    const std::vector<uint8_t> value = build_index_key_from_values(*ctx.index, scratch, row_key);
    if (!arena.add(entry_key, value)) overflow = true;
    return {};
  };
  auto scanned = scope.catalog.table_scan_from(ctx.table->name, {}, [&](ByteSpan key, ByteSpan row) -> Result<bool, SqlError> {
    auto done = per_row(key, row);
    if (!done) {
      row_error = std::move(done).error();
      return false;
    }
    return !overflow;
  });
  if (!scanned) return fail(std::move(scanned).error());
  if (row_error) return fail(std::move(*row_error));
  if (overflow) return std::optional<CompactEntryArena>();
  return std::optional<CompactEntryArena>(std::move(arena));
}

}  // namespace

CompactEntryArena::CompactEntryArena(size_t entries) : expected_entries_(entries) {
  offsets_.reserve(2 * entries + 1);
  offsets_.push_back(0);
}

bool CompactEntryArena::add(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const uint64_t end = uint64_t{bytes_.size()} + key.size() + value.size();
  if (end > std::numeric_limits<uint32_t>::max()) return false;
  // After a few entries their mean size sizes the arena for all of them,
  // so it grows once instead of doubling.
  if (size() == 16 && expected_entries_ > 16) {
    const uint64_t estimate = end / 17 * expected_entries_ + end;
    bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(estimate + estimate / 16, std::numeric_limits<uint32_t>::max())));
  }
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  return true;
}

std::vector<uint32_t> CompactEntryArena::key_order() const {
  std::vector<uint32_t> order(size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return compare_bytes(key(a), key(b)) < 0; });
  return order;
}

Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index) {
  const std::string tree = index_tree_name(table.name, index.name);
  const IndexBuildContext ctx = DZ_TRY(build_index(table, index, scope.catalog.cancel_flag()));
  if (index.is_inverted()) return build_fts_index_for_table(ctx, scope.catalog, tree);
  const uint64_t rows = DZ_TRY(scope.txn().table_entry_count(table.name));
  std::optional<CompactEntryArena> arena = DZ_TRY(gather_entries(scope, ctx, rows));
  if (!arena) return build_fts_index_for_table(ctx, scope.catalog, tree);
  const std::vector<uint32_t> order = arena->key_order();
  if (index.unique) {
    for (size_t k = 1; k < order.size(); ++k) {
      if (compare_bytes(arena->key(order[k - 1]), arena->key(order[k])) == 0) {
        return fail(SqlError::unique_violation(index.name));
      }
    }
  }
  for (size_t k = 0; k < order.size(); ++k) {
    if ((k & 255) == 0 && cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    DZ_TRY(scope.catalog.table_insert(tree, arena->key(order[k]), arena->value(order[k]), false));
  }
  return {};
}

}  // namespace dz::sql::ddl
