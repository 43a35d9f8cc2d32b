#include "sql/ddl/index_fill.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <functional>
#include <optional>

#include "sql/schema/index_build.hpp"
#include "base/thread_pool.hpp"
#include "sql/schema/gin_keys.hpp"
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

// Whether the row belongs to the index (a partial index's predicate).
Result<bool, SqlError> row_is_indexed(const IndexBuildContext& ctx, ByteSpan key, ByteSpan row,
                                      std::vector<Value>& scratch) {
  if (!ctx.predicate_plan) return true;
  DZ_CHECK(index_key_values_from_row(*ctx.predicate_plan, key, row, scratch, &ctx.session));
  return eval_index_key_exprs(*ctx.index, scratch, *ctx.column_map, &ctx.session);
}

// Turns rows into B-tree entries in a compact arena; `full` is set when the
// arena would pass its 32-bit reach.
class EntryGatherer {
 public:
  EntryGatherer(const IndexBuildContext& ctx, uint64_t rows) : ctx_(ctx), arena_(rows) {}

  Result<void, SqlError> add(ByteSpan key, ByteSpan row) {
    if (cancelled(ctx_.cancel)) return fail(SqlError::interrupted());
    if (!DZ_TRY(row_is_indexed(ctx_, key, row, scratch_))) return {};
    DZ_CHECK(index_key_values_from_row(ctx_.key_plan, key, row, scratch_, &ctx_.session));
    DZ_CHECK(collect_entry_row_key(ctx_, key, scratch_, row_key_));
    DZ_TRY(build_index_key(entry_key_, *ctx_.index, scratch_, row_key_, *ctx_.table, &ctx_.session));
    const std::vector<uint8_t> value = build_index_key_from_values(*ctx_.index, scratch_, row_key_);
    if (!arena_.add(entry_key_, value)) full = true;
    return {};
  }

  CompactEntryArena& arena() { return arena_; }
  bool full = false;

 private:
  const IndexBuildContext& ctx_;
  CompactEntryArena arena_;
  std::vector<Value> scratch_;
  std::vector<Value> row_key_;
  std::vector<uint8_t> entry_key_;
};

// Sorts the gathered entries and writes them; a unique index refuses equal
// neighbours before the first write.
Result<void, SqlError> write_in_key_order(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                          const CompactEntryArena& arena) {
  const std::vector<uint32_t> order = arena.key_order();
  if (ctx.index->unique) {
    for (size_t k = 1; k < order.size(); ++k) {
      if (compare_bytes(arena.key(order[k - 1]), arena.key(order[k])) == 0) {
        return fail(SqlError::unique_violation(ctx.index->name));
      }
    }
  }
  for (size_t k = 0; k < order.size(); ++k) {
    if ((k & 255) == 0 && cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    DZ_TRY(txn.table_insert(tree, arena.key(order[k]), arena.value(order[k]), false));
  }
  return {};
}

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

namespace {

// The first eight key bytes as a big-endian number (zero-padded): most
// comparisons end there, without a call or a second load.
inline uint64_t key_prefix(std::span<const uint8_t> key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < key.size(); ++i) v |= uint64_t{key[i]} << (56 - 8 * i);
  return v;
}

}  // namespace

std::vector<uint32_t> CompactEntryArena::key_order() const {
  const size_t n = size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  auto less = [this](uint32_t a, uint32_t b) {
    const std::span<const uint8_t> ka = key(a), kb = key(b);
    const uint64_t pa = key_prefix(ka), pb = key_prefix(kb);
    if (pa != pb) return pa < pb;
    return compare_bytes(ka, kb) < 0;
  };
  // Runs sorted side by side, then merged pairwise; equal keys (only a
  // unique index's duplicates) may come in any order, which is all the
  // duplicate check needs.
  ThreadPool& pool = ThreadPool::global();
  const size_t runs = n < (1u << 16) ? 1 : std::min<size_t>(pool.thread_count(), 16);
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
  pool.run(runs, [&](size_t r) { std::sort(order.begin() + bounds[r], order.begin() + bounds[r + 1], less); },
           [](size_t) { return false; });
  std::vector<uint32_t> merged(runs > 1 ? n : 0);
  for (size_t width = 1; width < runs; width *= 2) {
    const size_t pairs = (runs + 2 * width - 1) / (2 * width);
    pool.run(
        pairs,
        [&](size_t p) {
          const size_t lo = bounds[2 * width * p];
          const size_t mid = bounds[std::min(runs, 2 * width * p + width)];
          const size_t hi = bounds[std::min(runs, 2 * width * (p + 1))];
          std::merge(order.begin() + lo, order.begin() + mid, order.begin() + mid, order.begin() + hi,
                     merged.begin() + lo, less);
        },
        [](size_t) { return false; });
    order.swap(merged);
  }
  return order;
}

Result<void, SqlError> fill_index_tree(DdlScope& scope, const TableSchema& table, const IndexDef& index) {
  const std::string tree = index_tree_name(table.name, index.name);
  const IndexBuildContext ctx = DZ_TRY(build_index(table, index, scope.catalog.cancel_flag()));
  if (index.is_inverted()) return build_fts_index_for_table(ctx, scope.catalog, tree);
  const uint64_t rows = DZ_TRY(scope.txn().table_entry_count(table.name));
  EntryGatherer gather(ctx, rows);
  std::optional<SqlError> parked;
  auto scanned = scope.catalog.table_scan_from(table.name, {}, [&](ByteSpan key, ByteSpan row) -> Result<bool, SqlError> {
    auto added = gather.add(key, row);
    if (!added) {
      parked = std::move(added).error();
      return false;
    }
    return !gather.full;
  });
  if (parked) return fail(std::move(*parked));
  if (!scanned) return fail(std::move(scanned).error());
  if (gather.full) return build_fts_index_for_table(ctx, scope.catalog, tree);
  return write_in_key_order(ctx, scope.catalog, tree, gather.arena());
}

Result<CollectedRows, SqlError> collect_index_rows(const IndexBuildContext& ctx, CatalogSnapshot& snapshot,
                                                   std::string_view physical_table) {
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
